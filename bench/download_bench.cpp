// The initial download of a share into an empty watch folder, timed end
// to end: from the start of sync-daemon until it has stored the server's
// sync id (every file is in place and recorded). Two shares: many small
// files, then one large file. The same trees are then fetched by
// "rsync -a" from an rsync daemon on 127.0.0.1 in the same run, and the
// ratios printed.
//
//   download_bench [small_count [small_size [large_size]]]
//                  defaults 10000 4K 1G; sizes take K, M and G suffixes;
//                  a small_count of 0 times the large file alone;
//                  BENCH_WARM_PAGES=1 gives each timed run the same pool
//                  of backed pages (see WarmPagePool)
#include "BenchDaemon.h"
#include "BenchSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultSmallCount = 10000;
constexpr uint64_t kDefaultSmallSize = 4096;
constexpr uint64_t kDefaultLargeSize = 1ULL << 30;
constexpr int kDaemonTimeoutMs = 3600 * 1000;
constexpr double kFilesPerSecondGoal = 1000;
constexpr double kSmallRatioGoal = 2.0;
constexpr double kLargeRatioGoal = 1.5;
// Copies of the content one run may write (with BENCH_WARM_PAGES).
constexpr uint64_t kWarmedCopies = 2;

struct Figures {
    double seconds = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
};

using Tree = BenchSourceTree;

// Starts the daemon and waits until it stored the server's sync id.
bool TimeDaemon(const BenchDir& dir, const std::string& name, const Tree& tree, Figures& figures) {
    BenchSyncPair pair(dir, name);
    if (!pair.FillShare(tree) || !pair.StartServer()) return false;
    WarmPagePool(dir, kWarmedCopies * tree.bytes);
    const double start = NowSeconds();
    if (!pair.StartDaemon("idle_poll_ms=100\n") || !pair.WaitForSync(kDaemonTimeoutMs)) return false;
    figures.seconds = NowSeconds() - start;
    figures.files = tree.paths.size();
    figures.bytes = tree.bytes;
    pair.StopDaemon();
    for (const std::string& path : tree.paths) {
        if (!SameContent(tree.root + path, pair.watch() + path)) {
            fprintf(stderr, "%s differs after the download\n", path.c_str());
            return false;
        }
    }
    return true;
}

// rsync -a from an rsync daemon serving |tree| on 127.0.0.1.
bool TimeRsync(const BenchDir& dir, const std::string& name, const Tree& tree, Figures& figures) {
    BenchRsyncd rsyncd;
    if (!rsyncd.Start(dir, name, tree.root, false)) return false;
    const std::string target = dir / (name + "-rsync") + "/";
    WarmPagePool(dir, kWarmedCopies * tree.bytes);
    const double start = NowSeconds();
    if (RunProgram({"rsync", "-a", rsyncd.url(), target}) != 0) return false;
    figures.seconds = NowSeconds() - start;
    figures.files = tree.paths.size();
    figures.bytes = tree.bytes;
    return true;
}

void Print(const char* what, const Figures& daemon, const Figures& rsync) {
    printf("%s: %llu files, %.1f MB\n", what, static_cast<unsigned long long>(daemon.files),
           Mebibytes(daemon.bytes));
    printf("  sync-daemon: %8.2f s  %9.0f files/s  %8.1f MB/s\n", daemon.seconds, daemon.files / daemon.seconds,
           Mebibytes(daemon.bytes) / daemon.seconds);
    printf("  rsync -a:    %8.2f s  %9.0f files/s  %8.1f MB/s\n", rsync.seconds, rsync.files / rsync.seconds,
           Mebibytes(rsync.bytes) / rsync.seconds);
    printf("  ratio (sync-daemon time / rsync time): %.2f\n", daemon.seconds / rsync.seconds);
}

void PrintSmallFigures(const Figures& daemon, const Figures& rsync) {
    const double ours = daemon.files / daemon.seconds;
    const double peer = rsync.files / rsync.seconds;
    PrintFigure({"download: small files, files/s", ours, peer, "files/s", "rsync -a from rsyncd", true,
                 ">= 1000 files/s, <= 2x rsync", ours >= kFilesPerSecondGoal && peer / ours <= kSmallRatioGoal});
}

void PrintLargeFigures(const Figures& daemon, const Figures& rsync) {
    PrintFigure({"download: one large file, time", daemon.seconds, rsync.seconds, "s", "rsync -a from rsyncd",
                 false, "<= 1.5x rsync", daemon.seconds <= kLargeRatioGoal * rsync.seconds});
}

bool Run(const BenchDir& dir, const char* what, const std::string& name, Tree& tree,
         void (*print_figures)(const Figures&, const Figures&)) {
    Figures daemon, rsync;
    if (!TimeDaemon(dir, name, tree, daemon) || !TimeRsync(dir, name, tree, rsync)) return false;
    Print(what, daemon, rsync);
    print_figures(daemon, rsync);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = SizeArgument(argc, argv, 1, kDefaultSmallCount);
    const uint64_t small_size = SizeArgument(argc, argv, 2, kDefaultSmallSize);
    const uint64_t large_size = SizeArgument(argc, argv, 3, kDefaultLargeSize);
    if (large_size == 0) {
        fprintf(stderr, "usage: download_bench [small_count [small_size [large_size]]]\n");
        return 2;
    }
    if (!HavePeers({"rsync"})) return 1;
    BenchDir dir;
    Tree small, large;
    if (!WriteSourceTrees(dir, count, small_size, large_size, small, large)) return 1;
    if (count > 0 && !Run(dir, "small files", "small", small, PrintSmallFigures)) return 1;
    if (!Run(dir, "large file", "large", large, PrintLargeFigures)) return 1;
    return 0;
}
