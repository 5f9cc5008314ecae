// A one-byte edit on the server of a large file the daemon already holds:
// the bytes that cross the wire to bring it to the watch folder, beside
// what rdiff needs for the same change (its signature plus its delta).
// The server's request log gives the payload bytes of each transfer.
//
//   delta_bench [size]      default 256M; K, M and G suffixes
#include "BenchDaemon.h"
#include "BenchSupport.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultSize = 256ULL << 20;
constexpr int kSyncTimeoutMs = 3600 * 1000;
constexpr double kBytesRatioGoal = 1.05;
constexpr const char* kPath = "/large.bin";
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool CopyWithOneByteChanged(const std::string& from, const std::string& to, uint64_t at) {
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) return false;
    }
    std::fstream edit(to, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekg(static_cast<std::streamoff>(at));
    const char old_byte = static_cast<char>(edit.get());
    edit.seekp(static_cast<std::streamoff>(at));
    edit.put(static_cast<char>(old_byte ^ 0x5a));
    return static_cast<bool>(edit);
}

// rdiff's signature of |basis| plus its delta to |changed|, in bytes.
uint64_t RdiffBytes(const BenchDir& dir, const std::string& basis, const std::string& changed) {
    const std::string signature = dir / "rdiff.sig";
    const std::string delta = dir / "rdiff.delta";
    if (RunProgram({"rdiff", "signature", basis, signature}) != 0 ||
        RunProgram({"rdiff", "delta", signature, changed, delta}) != 0)
        return 0;
    printf("  rdiff: signature %llu bytes, delta %llu bytes\n", static_cast<unsigned long long>(FileSize(signature)),
           static_cast<unsigned long long>(FileSize(delta)));
    return FileSize(signature) + FileSize(delta);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t size = argc > 1 ? ParseSize(argv[1]) : kDefaultSize;
    if (size < 2) {
        fprintf(stderr, "usage: delta_bench [size]\n");
        return 2;
    }
    if (!HavePeers({"rdiff"})) return 1;
    BenchDir dir;
    BenchSourceTree tree{dir / "source", {}, 0};
    const std::string changed = dir / "changed.bin";
    if (!WriteLargeSourceTree(tree, size) || !CopyWithOneByteChanged(tree.root + kPath, changed, size / 2)) {
        fprintf(stderr, "cannot write the source files\n");
        return 1;
    }
    const std::string log = dir / "requests.log";
    BenchSyncPair pair(dir, "delta");
    if (!pair.FillShare(tree) || !pair.StartServer({"--request-log", log}) || !pair.StartDaemon() ||
        !pair.WaitForSync(kSyncTimeoutMs))
        return 1;
    const uint64_t before = FileSize(log);
    if (!pair.PutOnServer(kPath, changed) || !pair.WaitForSync(kSyncTimeoutMs)) return 1;
    pair.StopDaemon();
    if (!SameContent(changed, pair.watch() + kPath)) {
        fprintf(stderr, "%s differs after the edit was downloaded\n", kPath);
        return 1;
    }
    const LoggedTransfers download = TransfersInLog(log, before, kPath);
    const uint64_t rdiff = RdiffBytes(dir, tree.root + kPath, changed);
    printf("server-side one-byte edit of %.1f MB: %llu payload bytes in %d transfer(s)%s\n", Mebibytes(size),
           static_cast<unsigned long long>(download.bytes), download.count,
           download.whole ? " (whole content sent)" : "");
    if (rdiff == 0) {
        fprintf(stderr, "rdiff failed\n");
        return 1;
    }
    PrintFigure({"delta: server one-byte edit downloaded, bytes", static_cast<double>(download.bytes),
                 static_cast<double>(rdiff), "B", "rdiff signature + delta", false, "<= 1.05x rdiff",
                 !download.whole && download.bytes <= kBytesRatioGoal * rdiff});
    return 0;
}
