// Uploads many small files and one large file to a running
// sync-test-server through the client's wire functions, and prints
// files/s and MB/s. Content and checksums are prepared before the clock
// starts: the figures are those of the exchanges and the server's work
// (receiving, checking, committing).
//
//   upload_bench [small_count [small_size [large_size]]]
//                defaults 10000 4K 1G; sizes take K, M and G suffixes
#include "BenchSupport.h"
#include "Channel.h"
#include "ErrorCodes.h"
#include "ProtoSync.h"
#include "RSApi.h"
#include "TempFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultSmallCount = 10000;
constexpr uint64_t kDefaultSmallSize = 4096;
// 1ULL << 30 is 1073741824 bytes, the 1G default for the large file.
constexpr uint64_t kDefaultLargeSize = 1ULL << 30;
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kWho = "upload_bench: ";
// One fixed modification time for every prepared request.
constexpr uint32_t kMtime = 1700000000;

// A prepared upload of one file, whole.
UploadContext Prepared(const std::string& folder, const std::string& path, uint64_t size, uint32_t seed) {
    // All content is written and its MD4 computed here, before any clock starts, so hashing never
    // counts in the figures; any failure ends the process with status 1.
    UploadContext ctx;
    UploadRequest& request = ctx.request;
    request.session = kBenchSession;
    request.protocol_version.major_number = 4;
    request.base.path = path;
    // The request carries both the file content and the common attributes, such as the mtime set
    // below.
    request.data_blocks = kBlockContent | kBlockCommonAttr;
    request.attributes.mtime = kMtime;
    request.content.size = size;
    request.content.data = TempFile(folder);
    MD4Digest digest;
    // The steps run in order and stop at the first failure: create the temporary file, write size
    // bytes from seed, then hash the file as written.
    if (request.content.data.create() != 0 || !WriteContent(request.content.data.getPath(), size, seed) ||
        RSCalcMD4(request.content.data.getPath(), digest) != 0) {
        fprintf(stderr, "cannot prepare %s\n", path.c_str());
        exit(1);
    }
    request.content.checksum = MD4ToHex(digest);
    return ctx;
}

bool Admit(Channel& channel, int port) {
    // Admission succeeds only if the socket opens and the channel request both completes and gets
    // an Ok response.
    if (channel.Open(kLoopback, port, false) != 0) return false;
    RequestChannelContext ctx;
    ctx.session = kBenchSession;
    return ProtoRequestChannel(channel, ctx, kWho) == 0 && ctx.response == kServerResponseOk;
}

bool Upload(Channel& channel, UploadContext& ctx) {
    // A transport error and a refusal by the server both count as failure.
    return ProtoUploadObject(channel, ctx, kWho) == 0 && ctx.response == kServerResponseOk;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = SizeArgument(argc, argv, 1, kDefaultSmallCount);
    const uint64_t small_size = SizeArgument(argc, argv, 2, kDefaultSmallSize);
    const uint64_t large_size = SizeArgument(argc, argv, 3, kDefaultLargeSize);
    // Given on the command line, a small count of 0 is rejected with status 2; with no arguments
    // the default applies.
    if (count == 0 && argc > 1) {
        fprintf(stderr, "usage: upload_bench [small_count [small_size [large_size]]]\n");
        return 2;
    }
    BenchDir dir;
    const std::string users = dir / "users";
    WriteBenchUsers(users);
    const std::string local = dir / "local";
    mkdir(local.c_str(), 0700);
    BenchServer server;
    Channel channel;
    // This one admitted channel carries every upload that follows.
    if (!server.Start(SYNC_TEST_SERVER_PATH, dir / "root", users) || !Admit(channel, server.port())) {
        fprintf(stderr, "cannot start or reach sync-test-server\n");
        return 1;
    }

    std::vector<UploadContext> small;
    // Files are grouped a thousand per folder: index 2345 gives /small/2/f2345, and its index as
    // seed makes each content differ.
    for (uint64_t index = 0; index < count; ++index)
        small.push_back(Prepared(local, "/small/" + std::to_string(index / 1000) + "/f" + std::to_string(index),
                                 small_size, static_cast<uint32_t>(index)));
    double start = NowSeconds();
    for (UploadContext& ctx : small) {
        if (!Upload(channel, ctx)) {
            fprintf(stderr, "upload of %s failed\n", ctx.request.base.path.c_str());
            return 1;
        }
    }
    // For example, 10000 files in 5 s print 2000 files/s; MB/s uses count × small_size bytes.
    double seconds = NowSeconds() - start;
    printf("small files: %llu x %llu bytes in %.2f s: %.0f files/s, %.1f MB/s\n",
           static_cast<unsigned long long>(count), static_cast<unsigned long long>(small_size), seconds,
           count / seconds, Mebibytes(count * small_size) / seconds);
    // The small contexts are released before the large file is prepared.
    small.clear();

    UploadContext large = Prepared(local, "/large.bin", large_size, 7);
    start = NowSeconds();
    if (!Upload(channel, large)) {
        fprintf(stderr, "upload of the large file failed\n");
        return 1;
    }
    seconds = NowSeconds() - start;
    printf("large file: %llu bytes in %.2f s: %.1f MB/s\n", static_cast<unsigned long long>(large_size), seconds,
           Mebibytes(large_size) / seconds);
    // The exit status is 0 only when the server's stored copy equals the uploaded content.
    const bool same = SameContent(large.request.content.data.getPath(), dir / "root/share/large.bin");
    printf("server copy %s\n", same ? "matches" : "DIFFERS");
    return same ? 0 : 1;
}
