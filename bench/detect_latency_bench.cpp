// Live detection timed from outside, with sync-test-server, fsevent-daemon
// and sync-daemon running: from a file written in the watch folder until
// the server's request log shows its upload committed.
//
//   latency  small files written one at a time, each waited for; median
//            and 99th percentile, beside the floor of a plain loopback
//            socket that carries each file to a thread writing it down;
//   burst    a tree copied into the watch folder by "cp -r"; the time
//            from the copy's start until the last file is committed,
//            beside "rsync -a" of the same tree to an rsync daemon on
//            127.0.0.1 (goal: within 3x of its time).
//
//   detect_latency_bench [latency_files [burst_files]]
//                        defaults 1000 10000
#include "BenchDaemon.h"
#include "BenchLive.h"
#include "BenchSupport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kDefaultLatencyFiles = 1000;
constexpr uint64_t kDefaultBurstFiles = 10000;
constexpr uint64_t kFilesPerFolder = 1000;
constexpr size_t kSmallFileSize = 512;
// The request log is read this often while a file is waited for.
constexpr useconds_t kPollMicroseconds = 200;
constexpr double kFileTimeoutSeconds = 30;
constexpr double kBurstTimeoutSeconds = 1800;
constexpr double kBurstRatioGoal = 3.0;
constexpr double kMedian = 0.5;
constexpr double kP99 = 0.99;
constexpr const char* kFloorName = "socket round trip with a copy";
// The performance issue sets the goals; these figures only inform.
constexpr const char* kNoGoal = "none set";

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

bool MeasureLatency(LiveSetup& live, CommitWatcher& commits, uint64_t files, std::vector<double>& seconds) {
    const std::string folder = "/latency";
    mkdir((live.watch + folder).c_str(), 0755);
    for (uint64_t index = 0; index < files; ++index) {
        const std::string path = folder + "/f" + std::to_string(index);
        const double start = NowSeconds();
        if (!WriteSmall(live.watch + path, index, kSmallFileSize)) return false;
        if (!commits.WaitFor(path, kFileTimeoutSeconds)) {
            fprintf(stderr, "%s was not committed within %.0f s\n", path.c_str(), kFileTimeoutSeconds);
            return false;
        }
        seconds.push_back(NowSeconds() - start);
    }
    return true;
}

// The floor: the same files written, their paths sent over a loopback
// socket pair to a thread that copies each and answers one byte.
bool MeasureSocketFloor(const BenchDir& dir, uint64_t files, std::vector<double>& seconds) {
    const std::string source = dir / "floor-source";
    const std::string target = dir / "floor-target";
    mkdir(source.c_str(), 0755);
    mkdir(target.c_str(), 0755);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    std::thread copier([&] {
        char name[64];
        for (ssize_t got; (got = read(pair[1], name, sizeof(name) - 1)) > 0;) {
            name[got] = '\0';
            std::ifstream in(source + "/" + name, std::ios::binary);
            std::ofstream out(target + "/" + name, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
            out.close();
            const char done = 1;
            if (write(pair[1], &done, 1) != 1) break;
        }
    });
    bool ok = true;
    for (uint64_t index = 0; ok && index < files; ++index) {
        const std::string name = "f" + std::to_string(index);
        const double start = NowSeconds();
        char done = 0;
        ok = WriteSmall(source + "/" + name, index, kSmallFileSize) &&
             write(pair[0], name.data(), name.size()) == static_cast<ssize_t>(name.size()) && read(pair[0], &done, 1) == 1;
        seconds.push_back(NowSeconds() - start);
    }
    shutdown(pair[0], SHUT_RDWR);
    copier.join();
    close(pair[0]);
    close(pair[1]);
    return ok;
}

std::vector<std::string> BurstPaths(uint64_t files) {
    std::vector<std::string> paths;
    for (uint64_t index = 0; index < files; ++index) {
        paths.push_back("/burst/d" + std::to_string(index / kFilesPerFolder) + "/f" + std::to_string(index));
    }
    return paths;
}

bool WriteTree(const std::string& root, const std::vector<std::string>& paths) {
    mkdir((root + "/burst").c_str(), 0755);
    for (size_t index = 0; index < paths.size(); ++index) {
        if (index % kFilesPerFolder == 0) {
            const std::string& path = paths[index];
            mkdir((root + path.substr(0, path.rfind('/'))).c_str(), 0755);
        }
        if (!WriteSmall(root + paths[index], index, kSmallFileSize)) return false;
    }
    return true;
}

// The burst's tree, written once outside the watch folder.
std::string WriteBurstSource(const BenchDir& dir, const std::vector<std::string>& paths) {
    const std::string source = dir / "burst-source";
    mkdir(source.c_str(), 0755);
    return WriteTree(source, paths) ? source : std::string();
}

bool MeasureBurst(LiveSetup& live, CommitWatcher& commits, const std::string& source,
                  const std::vector<std::string>& paths, double& seconds) {
    const double start = NowSeconds();
    if (RunProgram({"cp", "-r", source + "/burst", live.watch + "/burst"}) != 0) return false;
    const double written = NowSeconds();
    printf("burst: %zu files copied in by cp -r in %.2f s\n", paths.size(), written - start);
    size_t first_missing = 0;
    const double deadline = start + kBurstTimeoutSeconds;
    while (first_missing < paths.size()) {
        commits.Poll();
        while (first_missing < paths.size() && commits.Committed(paths[first_missing])) ++first_missing;
        if (NowSeconds() > deadline) {
            fprintf(stderr, "burst: %zu of %zu files committed after %.0f s\n", first_missing, paths.size(),
                    kBurstTimeoutSeconds);
            return false;
        }
        usleep(kPollMicroseconds * 10);
    }
    seconds = NowSeconds() - start;
    return true;
}

// "rsync -a" of the same tree to an rsync daemon on 127.0.0.1.
bool MeasureRsync(const BenchDir& dir, const std::string& source, double& seconds) {
    const std::string target = dir / "rsync-target";
    mkdir(target.c_str(), 0755);
    BenchRsyncd rsyncd;
    if (!rsyncd.Start(dir, "burst", target, true)) return false;
    const double start = NowSeconds();
    const int status = RunProgram({"rsync", "-a", source + "/", rsyncd.url()});
    seconds = NowSeconds() - start;
    return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t latency_files = SizeArgument(argc, argv, 1, kDefaultLatencyFiles);
    const uint64_t burst_files = SizeArgument(argc, argv, 2, kDefaultBurstFiles);
    if (latency_files == 0 || burst_files == 0) {
        fprintf(stderr, "usage: detect_latency_bench [latency_files [burst_files]]\n");
        return 2;
    }
    LiveSetup live;
    if (!live.Start()) {
        fprintf(stderr, "cannot start the three programs\n");
        return 1;
    }
    CommitWatcher commits(live.request_log);
    if (!WaitLive(live, commits, kSmallFileSize)) {
        fprintf(stderr, "the daemon never uploaded a first file\n");
        return 1;
    }

    std::vector<double> ours, floor;
    if (!MeasureLatency(live, commits, latency_files, ours) || !MeasureSocketFloor(live.dir, latency_files, floor)) {
        return 1;
    }
    const double median = Percentile(ours, kMedian), p99 = Percentile(ours, kP99);
    const double floor_median = Percentile(floor, kMedian), floor_p99 = Percentile(floor, kP99);
    printf("latency: %llu files of %zu bytes, one at a time\n", static_cast<unsigned long long>(latency_files),
           kSmallFileSize);
    PrintFigure({"write to commit, median", median * 1000, floor_median * 1000, "ms", kFloorName, false, kNoGoal});
    PrintFigure({"write to commit, p99", p99 * 1000, floor_p99 * 1000, "ms", kFloorName, false, kNoGoal});

    const std::vector<std::string> paths = BurstPaths(burst_files);
    const std::string source = WriteBurstSource(live.dir, paths);
    double burst = 0, rsync = 0;
    if (source.empty() || !MeasureBurst(live, commits, source, paths, burst) ||
        !MeasureRsync(live.dir, source, rsync)) {
        return 1;
    }
    printf("burst: %zu files on the server in %.2f s (%.0f files/s); rsync -a of the same tree %.3f s\n",
           paths.size(), burst, static_cast<double>(paths.size()) / burst, rsync);
    PrintFigure({"burst of creations", static_cast<double>(paths.size()) / burst,
                 static_cast<double>(paths.size()) / rsync, "files/s", "rsync -a of the same tree", true,
                 "<= 3x rsync's time", burst <= kBurstRatioGoal * rsync});
    live.Stop();
    printf("rescans in the daemon's log: %d\n", RescanLines(live.daemon_log));
    return 0;
}
