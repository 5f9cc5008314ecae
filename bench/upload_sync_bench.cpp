// The initial upload of a watch folder filled before the daemon's first
// start, timed end to end: from the start of sync-daemon until its event
// database records every file (each committed after the server confirmed
// it). Two folders: many small files, then one large file. The same trees
// are then pushed by "rsync -a" to an rsync daemon on 127.0.0.1 in the
// same run. Last, a one-byte edit of the large file made while the daemon
// was stopped goes up as a delta at the next start: its payload bytes
// (from the server's request log) beside rdiff's signature plus delta.
//
//   upload_sync_bench [small_count [small_size [large_size]]]
//                     defaults 10000 4K 1G; sizes take K, M and G suffixes;
//                     a small_count of 0 times the large file alone;
//                     BENCH_WARM_PAGES=1 gives each timed run the same
//                     pool of backed pages (see WarmPagePool)
#include "BenchDaemon.h"
#include "BenchSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultSmallCount = 10000;
constexpr uint64_t kDefaultSmallSize = 4096;
constexpr uint64_t kDefaultLargeSize = 1ULL << 30;
constexpr int kPollMs = 20;
constexpr int kTimeoutMs = 3600 * 1000;
constexpr double kFilesPerSecondGoal = 1000;
constexpr double kSmallRatioGoal = 2.0;
constexpr double kLargeRatioGoal = 1.5;
// Copies of the content one run may write: the daemon's copy and the
// server's file (with BENCH_WARM_PAGES).
constexpr uint64_t kWarmedCopies = 2;
constexpr double kBytesRatioGoal = 1.05;
constexpr const char* kLargePath = "/large.bin";

struct Timing {
    double daemon = 0;
    double rsync = 0;
};

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The daemon uploads |tree|, written into its watch folder; rsync pushes
// the same tree. With |log|, the server keeps its request log there.
bool TimeUpload(const BenchDir& dir, const std::string& name, uint64_t count, uint64_t size, BenchSyncPair& pair,
                Timing& timing) {
    BenchSourceTree tree{pair.watch(), {}, 0};
    const bool written = count > 0 ? WriteSmallSourceTree(tree, count, size) : WriteLargeSourceTree(tree, size);
    if (!written || !pair.FillShare(BenchSourceTree{}) ||
        !pair.StartServer({"--request-log", dir / (name + "-requests.log")}))
        return false;
    WarmPagePool(dir, kWarmedCopies * tree.bytes);
    const double start = NowSeconds();
    if (!pair.StartDaemon() || !pair.WaitForRecordedFiles(tree.paths.size(), kTimeoutMs)) return false;
    timing.daemon = NowSeconds() - start;
    pair.StopDaemon();

    const std::string target = dir / (name + "-rsync");
    mkdir(target.c_str(), 0755);
    BenchRsyncd rsyncd;
    if (!rsyncd.Start(dir, name, target, true)) return false;
    WarmPagePool(dir, kWarmedCopies * tree.bytes);
    const double rsync_start = NowSeconds();
    if (RunProgram({"rsync", "-a", tree.root + "/", rsyncd.url()}) != 0) return false;
    timing.rsync = NowSeconds() - rsync_start;
    printf("%s: %llu files, %.1f MB\n", name.c_str(), static_cast<unsigned long long>(tree.paths.size()),
           Mebibytes(tree.bytes));
    printf("  sync-daemon: %8.2f s  %9.0f files/s\n", timing.daemon, tree.paths.size() / timing.daemon);
    printf("  rsync -a:    %8.2f s  %9.0f files/s\n", timing.rsync, tree.paths.size() / timing.rsync);
    return true;
}

bool FlipMiddleByte(const std::string& path, uint64_t size) {
    std::fstream edit(path, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekg(static_cast<std::streamoff>(size / 2));
    const char old_byte = static_cast<char>(edit.get());
    edit.seekp(static_cast<std::streamoff>(size / 2));
    edit.put(static_cast<char>(old_byte ^ 0x5a));
    return static_cast<bool>(edit);
}

// The large file edited while the daemon was stopped, uploaded at its
// next start; false when the transfer could not be measured.
bool MeasureDeltaUpload(const BenchDir& dir, BenchSyncPair& pair, uint64_t size) {
    const std::string file = pair.watch() + kLargePath;
    const std::string basis = dir / "delta-basis.bin";
    if (RunProgram({"cp", file, basis}) != 0 || !FlipMiddleByte(file, size)) return false;
    const std::string log = dir / "large-requests.log";
    const uint64_t before = FileSize(log);
    if (!pair.StartDaemon()) return false;
    LoggedTransfers upload;
    for (int waited = 0; upload.count == 0; waited += kPollMs) {
        if (waited > kTimeoutMs) return false;
        usleep(kPollMs * 1000);
        upload = TransfersInLog(log, before, kLargePath);
    }
    pair.StopDaemon();
    const std::string signature = dir / "rdiff.sig";
    const std::string delta = dir / "rdiff.delta";
    if (RunProgram({"rdiff", "signature", basis, signature}) != 0 ||
        RunProgram({"rdiff", "delta", signature, file, delta}) != 0)
        return false;
    const uint64_t rdiff = FileSize(signature) + FileSize(delta);
    printf("local one-byte edit: %llu payload bytes%s; rdiff signature %llu + delta %llu bytes\n",
           static_cast<unsigned long long>(upload.bytes), upload.whole ? " (whole content sent)" : "",
           static_cast<unsigned long long>(FileSize(signature)), static_cast<unsigned long long>(FileSize(delta)));
    PrintFigure({"delta: local one-byte edit uploaded, bytes", static_cast<double>(upload.bytes),
                 static_cast<double>(rdiff), "B", "rdiff signature + delta", false, "<= 1.05x rdiff",
                 !upload.whole && upload.bytes <= kBytesRatioGoal * rdiff});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = SizeArgument(argc, argv, 1, kDefaultSmallCount);
    const uint64_t small_size = SizeArgument(argc, argv, 2, kDefaultSmallSize);
    const uint64_t large_size = SizeArgument(argc, argv, 3, kDefaultLargeSize);
    if (large_size < 2) {
        fprintf(stderr, "usage: upload_sync_bench [small_count [small_size [large_size]]]\n");
        return 2;
    }
    if (!HavePeers({"rsync", "rdiff"})) return 1;
    BenchDir dir;
    Timing small, large;
    if (count > 0) {
        BenchSyncPair pair(dir, "small");
        if (!TimeUpload(dir, "small", count, small_size, pair, small)) return 1;
        const double ours = count / small.daemon;
        const double peer = count / small.rsync;
        PrintFigure({"upload: small files, files/s", ours, peer, "files/s", "rsync -a to rsyncd", true,
                     ">= 1000 files/s, <= 2x rsync", ours >= kFilesPerSecondGoal && peer / ours <= kSmallRatioGoal});
    }
    BenchSyncPair pair(dir, "large");
    if (!TimeUpload(dir, "large", 0, large_size, pair, large)) return 1;
    PrintFigure({"upload: one large file, time", large.daemon, large.rsync, "s", "rsync -a to rsyncd", false,
                 "<= 1.5x rsync", large.daemon <= kLargeRatioGoal * large.rsync});
    if (!MeasureDeltaUpload(dir, pair, large_size)) {
        fprintf(stderr, "the delta upload could not be measured\n");
        return 1;
    }
    return 0;
}
