// Transfers across a slow link, timed end to end beside rsync through the
// same kind of link in the same run. The test server sits behind a
// DelayLink and the daemon is told the relay's port; an rsync daemon sits
// behind a DelayLink of the same delay. At each round trip: many small
// files up (the watch folder filled before the daemon's first start, done
// when its event database records every file) and down (a share into an
// empty watch folder, done when the daemon stored the server's sync id),
// then one large file each way; rsync -a pushes and fetches the same trees.
//
//   wan_bench [files [small_size [large_size [rtt_ms...]]]]
//             defaults 1000 4K 64M and a 20 ms round trip; sizes take K,
//             M and G suffixes; a files count of 0 times the large file
//             alone; without round trips on the command line, WAN_RTTS
//             lists them (e.g. WAN_RTTS="2 20 80" to show how it scales);
//             BENCH_WARM_PAGES=1 as in download_bench
#include "BenchDaemon.h"
#include "BenchSupport.h"
#include "DelayLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultFiles = 1000;
constexpr uint64_t kDefaultSmallSize = 4096;
constexpr uint64_t kDefaultLargeSize = 64ULL << 20;
constexpr int kDefaultRttMs = 20;
constexpr int kMaxRttMs = 10000;
constexpr int kFirstRttArgument = 4;
constexpr int kTimeoutMs = 3600 * 1000;
constexpr double kSmallRatioGoal = 3.0;
constexpr double kLargeRatioGoal = 1.5;
// Copies of the content one run may write (with BENCH_WARM_PAGES).
constexpr uint64_t kWarmedCopies = 2;
// As download_bench: the daemon looks for server changes this often.
constexpr const char* kDownloadConf = "idle_poll_ms=100\n";

using Tree = BenchSourceTree;

// One direction of one tree across a link of one round trip.
struct Leg {
    std::string name;  // e.g. "up-small-20", unique in the run
    const Tree* tree = nullptr;
    bool upload = false;
    std::chrono::microseconds one_way{0};
};

struct Times {
    double ours = 0;
    double rsync = 0;
};

bool StartLink(DelayLink& link) {
    if (link.Start()) return true;
    fprintf(stderr, "cannot start the delaying relay\n");
    return false;
}

bool SameTree(const Tree& tree, const std::string& copy) {
    for (const std::string& path : tree.paths) {
        if (!SameContent(tree.root + path, copy + path)) {
            fprintf(stderr, "%s differs after the transfer\n", path.c_str());
            return false;
        }
    }
    return true;
}

// The daemon's first start: the tree goes up from its watch folder, or
// comes down from the share into an empty one.
bool TimeDaemon(const BenchDir& dir, const Leg& leg, double& seconds) {
    BenchSyncPair pair(dir, leg.name);
    if (leg.upload && RunProgram({"cp", "-a", leg.tree->root + "/.", pair.watch()}) != 0) return false;
    if (!pair.FillShare(leg.upload ? Tree{} : *leg.tree) || !pair.StartServer()) return false;
    DelayLink link(pair.server_port(), leg.one_way);
    if (!StartLink(link)) return false;
    pair.SetDaemonPort(link.port());
    WarmPagePool(dir, kWarmedCopies * leg.tree->bytes);
    const double start = NowSeconds();
    if (!pair.StartDaemon(leg.upload ? "" : kDownloadConf)) return false;
    const bool done =
        leg.upload ? pair.WaitForRecordedFiles(leg.tree->paths.size(), kTimeoutMs) : pair.WaitForSync(kTimeoutMs);
    if (!done) return false;
    seconds = NowSeconds() - start;
    pair.StopDaemon();
    return leg.upload || SameTree(*leg.tree, pair.watch());
}

// rsync -a of the same tree to or from an rsync daemon behind the link.
bool TimeRsync(const BenchDir& dir, const Leg& leg, double& seconds) {
    const std::string copy = dir / (leg.name + "-rsync");
    mkdir(copy.c_str(), 0755);
    BenchRsyncd rsyncd;
    if (!rsyncd.Start(dir, leg.name, leg.upload ? copy : leg.tree->root, leg.upload)) return false;
    DelayLink link(rsyncd.port(), leg.one_way);
    if (!StartLink(link)) return false;
    const std::string url = "rsync://127.0.0.1:" + std::to_string(link.port()) + "/tree/";
    using Args = std::vector<std::string>;
    const Args args = leg.upload ? Args{"rsync", "-a", leg.tree->root + "/", url} : Args{"rsync", "-a", url, copy + "/"};
    WarmPagePool(dir, kWarmedCopies * leg.tree->bytes);
    const double start = NowSeconds();
    if (RunProgram(args) != 0) {
        fprintf(stderr, "rsync failed through the relay\n");
        return false;
    }
    seconds = NowSeconds() - start;
    return SameTree(*leg.tree, copy);
}

void PrintTimes(const std::string& what, const Tree& tree, const Times& times) {
    const double files = static_cast<double>(tree.paths.size());
    const double megabytes = Mebibytes(tree.bytes);
    printf("%s: %llu files, %.1f MB\n", what.c_str(), static_cast<unsigned long long>(tree.paths.size()), megabytes);
    printf("  sync-daemon: %8.2f s  %9.1f files/s  %8.1f MB/s\n", times.ours, files / times.ours,
           megabytes / times.ours);
    printf("  rsync -a:    %8.2f s  %9.1f files/s  %8.1f MB/s\n", times.rsync, files / times.rsync,
           megabytes / times.rsync);
    printf("  ratio (sync-daemon time / rsync time): %.2f\n", times.ours / times.rsync);
}

// Small trees are counted in files per second, a large file in MB/s; the
// goal is a bound on the ratio of the times either way.
void PrintComparison(const std::string& what, const Tree& tree, bool small, const Times& times) {
    const double amount = small ? static_cast<double>(tree.paths.size()) : Mebibytes(tree.bytes);
    const double goal = small ? kSmallRatioGoal : kLargeRatioGoal;
    const std::string unit = small ? "files/s" : "MB/s";
    PrintFigure({what + ", " + unit, amount / times.ours, amount / times.rsync, unit, "rsync -a, same link", true,
                 "<= " + std::string(small ? "3" : "1.5") + "x rsync's time", times.ours <= goal * times.rsync});
}

bool RunLeg(const BenchDir& dir, const Leg& leg, bool small, int rtt_ms) {
    Times times;
    if (!TimeDaemon(dir, leg, times.ours) || !TimeRsync(dir, leg, times.rsync)) {
        fprintf(stderr, "%s could not be measured\n", leg.name.c_str());
        return false;
    }
    const std::string what = "wan " + std::to_string(rtt_ms) + "ms rtt: " + (leg.upload ? "upload " : "download ") +
                             (small ? "small files" : "one large file");
    PrintTimes(what, *leg.tree, times);
    PrintComparison(what, *leg.tree, small, times);
    fflush(stdout);
    return true;
}

// Each round trip's runs in a folder of their own, removed after them.
bool RunRoundTrip(const Tree& small, const Tree& large, int rtt_ms) {
    BenchDir dir;
    const std::chrono::microseconds one_way(rtt_ms * 1000 / 2);
    const std::string suffix = "-" + std::to_string(rtt_ms);
    for (const bool upload : {true, false}) {
        const std::string way = upload ? "up" : "down";
        if (!small.paths.empty() && !RunLeg(dir, {way + "-small" + suffix, &small, upload, one_way}, true, rtt_ms))
            return false;
        if (!RunLeg(dir, {way + "-large" + suffix, &large, upload, one_way}, false, rtt_ms)) return false;
    }
    return true;
}

bool ParseRtt(const std::string& text, int& rtt_ms) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > kMaxRttMs) return false;
    rtt_ms = static_cast<int>(value);
    return true;
}

// From the command line, else WAN_RTTS, else the default.
bool RoundTrips(int argc, char** argv, std::vector<int>& rtts) {
    std::vector<std::string> words(argv + std::min(argc, kFirstRttArgument), argv + argc);
    const char* listed = getenv("WAN_RTTS");
    if (words.empty() && listed != nullptr) {
        std::istringstream in(listed);
        for (std::string word; in >> word;) words.push_back(word);
    }
    if (words.empty()) words.push_back(std::to_string(kDefaultRttMs));
    for (const std::string& word : words) {
        int rtt_ms = 0;
        if (!ParseRtt(word, rtt_ms)) return false;
        rtts.push_back(rtt_ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t files = SizeArgument(argc, argv, 1, kDefaultFiles);
    const uint64_t small_size = SizeArgument(argc, argv, 2, kDefaultSmallSize);
    const uint64_t large_size = SizeArgument(argc, argv, 3, kDefaultLargeSize);
    std::vector<int> rtts;
    if (large_size == 0 || !RoundTrips(argc, argv, rtts)) {
        fprintf(stderr, "usage: wan_bench [files [small_size [large_size [rtt_ms...]]]]\n");
        return 2;
    }
    if (!HavePeers({"rsync"})) return 1;
    BenchDir dir;
    Tree small, large;
    if (!WriteSourceTrees(dir, files, small_size, large_size, small, large)) return 1;
    for (const int rtt_ms : rtts) {
        if (!RunRoundTrip(small, large, rtt_ms)) return 1;
    }
    return 0;
}
