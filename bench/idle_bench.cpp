// An idle daemon: a watch folder of many files, all synced, left alone
// for a while. Its processor use over the window (from /proc/PID/stat)
// and its resident memory (VmRSS, VmHWM) are printed beside the test
// server's over the same window: the server is idle too, answering the
// daemon's pulls, so it shows what an idle process of this system costs
// on the machine at the time.
//
//   idle_bench [files [window_seconds]]      defaults 100000 and 60
//
// The folder is filled the way a user's is: the daemon downloads the
// share (one-byte files in folders of a thousand) and the window starts
// once it stored the server's sync id and its start-up work is over.
#include "BenchDaemon.h"
#include "BenchSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr uint64_t kDefaultFiles = 100000;
constexpr int kDefaultWindowSeconds = 60;
constexpr int kSyncTimeoutMs = 3 * 3600 * 1000;
constexpr double kCpuGoalPercent = 1.0;
constexpr double kMemoryGoalMiB = 100.0;
// utime and stime are fields 14 and 15 of /proc/PID/stat; after the
// command name in parentheses the third field is the state.
constexpr int kUtimeAfterName = 14 - 3;
// The start-up work is over once a second passes with at most this many
// clock ticks of processor time.
constexpr long kQuietTicks = 1;
constexpr int kSettleTimeoutSeconds = 600;

// Processor time used so far by |pid|, in clock ticks; -1 if gone.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    for (int index = 0; index < kUtimeAfterName && fields >> field;) ++index;
    long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return utime + stime;
}

// A "VmRSS:"-style field of /proc/PID/status, in MiB; -1 if absent.
double StatusMiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0) continue;
        return atof(line.c_str() + key.size()) / 1024.0;
    }
    return -1;
}

// Waits until a whole second passes quietly.
bool Settle(pid_t pid) {
    long last = CpuTicks(pid);
    for (int waited = 0; waited < kSettleTimeoutSeconds; ++waited) {
        sleep(1);
        const long now = CpuTicks(pid);
        if (now < 0) return false;
        if (now - last <= kQuietTicks) return true;
        last = now;
    }
    return false;
}

double PercentOfCore(long ticks, double seconds) { return 100.0 * ticks / sysconf(_SC_CLK_TCK) / seconds; }

}  // namespace

int main(int argc, char** argv) {
    const uint64_t files = argc > 1 ? ParseSize(argv[1]) : kDefaultFiles;
    const int window = argc > 2 ? atoi(argv[2]) : kDefaultWindowSeconds;
    if (files == 0 || window <= 0) {
        fprintf(stderr, "usage: idle_bench [files [window_seconds]]\n");
        return 2;
    }
    BenchDir dir;
    BenchSourceTree tree{dir / "source", {}, 0};
    if (!WriteSmallSourceTree(tree, files, 1)) {
        fprintf(stderr, "cannot write the source tree\n");
        return 1;
    }
    BenchSyncPair pair(dir, "idle");
    const double start = NowSeconds();
    if (!pair.FillShare(tree) || !pair.StartServer() || !pair.StartDaemon() || !pair.WaitForSync(kSyncTimeoutMs))
        return 1;
    printf("idle daemon: %llu files synced in %.1f s\n", static_cast<unsigned long long>(files),
           NowSeconds() - start);
    if (!Settle(pair.daemon_pid())) {
        fprintf(stderr, "sync-daemon did not settle\n");
        return 1;
    }
    const long daemon_before = CpuTicks(pair.daemon_pid());
    const long server_before = CpuTicks(pair.server_pid());
    const double window_start = NowSeconds();
    sleep(static_cast<unsigned>(window));
    const double seconds = NowSeconds() - window_start;
    const double daemon_cpu = PercentOfCore(CpuTicks(pair.daemon_pid()) - daemon_before, seconds);
    const double server_cpu = PercentOfCore(CpuTicks(pair.server_pid()) - server_before, seconds);
    const double rss = StatusMiB(pair.daemon_pid(), "VmRSS:");
    const double hwm = StatusMiB(pair.daemon_pid(), "VmHWM:");
    const double server_rss = StatusMiB(pair.server_pid(), "VmRSS:");
    const double server_hwm = StatusMiB(pair.server_pid(), "VmHWM:");
    printf("  over %.0f s idle: sync-daemon %.2f%% of a core, VmRSS %.1f MiB, VmHWM %.1f MiB\n", seconds,
           daemon_cpu, rss, hwm);
    printf("                   sync-test-server %.2f%% of a core, VmRSS %.1f MiB, VmHWM %.1f MiB\n", server_cpu,
           server_rss, server_hwm);
    // An idle server may use no measurable time: its figure then shows
    // as no peer, and only the goal counts.
    PrintFigure({"idle: processor use, % of a core", daemon_cpu, server_cpu, "%", "idle sync-test-server", false,
                 "< 1% of a core", daemon_cpu < kCpuGoalPercent});
    PrintFigure({"idle: resident memory (VmRSS)", rss, server_rss, "MiB", "sync-test-server", false, "< 100 MiB",
                 rss >= 0 && rss < kMemoryGoalMiB});
    PrintFigure({"idle: peak resident memory (VmHWM)", hwm, server_hwm, "MiB", "sync-test-server", false,
                 "< 100 MiB", hwm >= 0 && hwm < kMemoryGoalMiB});
    pair.StopDaemon();
    return 0;
}
