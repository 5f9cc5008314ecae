// File payloads in both directions: the client's reader (downloads) and
// the server's reader (uploads, with its size limit and the empty trailing
// block). What a reader accepts is exactly what it wrote to the file.
#include "FuzzPeer.h"
#include "FuzzScratch.h"
#include "FuzzSelector.h"
#include "FuzzTarget.h"

#include "ProtoCommon.h"
#include "ProtoFilePayload.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The test server's limit is a setting; a small one lets the fuzzer reach it.
constexpr uint64_t kMaxUpload = 1 << 20;

// FuzzOne picks the reader from the first input byte modulo 2, e.g. 0x07 gives kServerReader.
enum Reader : size_t { kClientReader = 0, kServerReader = 1 };

// Returns 0 when fstat fails, so the comparison below then expects nothing observed.
uint64_t FileSize(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The client reader is given a path and creates the file itself; only its result decides the
// return.
int ReadAsClient(const uint8_t* data, size_t size) {
    FuzzChannel wire(data, size);
    const std::string path = FuzzScratchPath("payload.client");
    uint8_t delta_type = 0;
    return ProtoReadFile(wire.channel, delta_type, path) == 0 ? 0 : 1;
}

int ReadAsServer(const uint8_t* data, size_t size) {
    FuzzChannel wire(data, size);
    const std::string path = FuzzScratchPath("payload.server");
    // O_TRUNC empties the file, so its size equals what this run wrote, which the observed-bytes
    // check relies on.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) FuzzFail("cannot create %s", path.c_str());
    uint8_t delta_type = 0;
    uint64_t observed = 0;
    // The callback sums every byte the reader hands on. That sum must equal the file's size and
    // stay within kMaxUpload.
    const int result = ProtoReadClientFile(wire.channel, delta_type, fd.get(), kMaxUpload,
                                           [&observed](const uint8_t*, size_t n) { observed += n; });
    FUZZ_CHECK(observed == FileSize(fd.get()), "observed %llu bytes but wrote %llu",
               static_cast<unsigned long long>(observed), static_cast<unsigned long long>(FileSize(fd.get())));
    FUZZ_CHECK(observed <= kMaxUpload, "wrote past the limit");
    return result == 0 ? 0 : 1;
}

// What the server sends for a file of |bytes| (no trailing empty block).
std::string ServerSent(const std::string& bytes) {
    const std::string path = FuzzScratchPath("seed-payload");
    FuzzWriteFile(path, bytes.data(), bytes.size());
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Paired with kClientReader, the reader FuzzOne must select for this seed; the descriptor
    // overload of ProtoWriteFile is used here, the path overload in ClientSent.
    return FuzzPicked(kClientReader, RecordWire([&](Channel& c) { return ProtoWriteFile(c, kPayloadPlain, fd.get()); }));
}

// What the client sends (with the empty block after a multiple of the block size).
std::string ClientSent(const std::string& bytes, uint8_t delta_type = kPayloadDelta) {
    const std::string path = FuzzScratchPath("seed-payload");
    FuzzWriteFile(path, bytes.data(), bytes.size());
    return FuzzPicked(kServerReader, RecordWire([&](Channel& c) { return ProtoWriteFile(c, delta_type, path); }));
}

// Writes only the payload head, a plain type and a declared total, so the bad seeds can append
// blocks that disagree with it. Head(kClientReader, 3) + Block(0, "abcd") sends 4 bytes against a
// total of 3.
std::string Head(size_t reader, uint64_t total) {
    return FuzzPicked(reader, RecordWire([total](Channel& c) {
        int result = ProtoWriteSection(c, ZPROTO_ID_DELTATYPE, kPayloadPlain);
        if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_DELTALEN, total);
        return result;
    }));
}

// One numbered block: its id section, then its data section with the length cast to int32_t.
std::string Block(uint32_t number, const std::string& bytes) {
    return RecordWire([&](Channel& c) {
        int result = ProtoWriteSection(c, ZPROTO_ID_DELTAID, number);
        if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_DELTADATA, bytes.data(), static_cast<int32_t>(bytes.size()));
        return result;
    });
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    // An empty input has no selector byte and is refused.
    if (size == 0) return 1;
    const size_t reader = data[0] % 2;
    return reader == kClientReader ? ReadAsClient(data + 1, size - 1) : ReadAsServer(data + 1, size - 1);
}

std::vector<FuzzSeed> FuzzSeeds() {
    // 2 * kPayloadBlockSize + 100 gives two full blocks and a 100-byte third. exact fills one
    // block, the case where the client side adds the empty trailing block.
    const std::string three_blocks(2 * kPayloadBlockSize + 100, 'x');
    const std::string exact(kPayloadBlockSize, 'e');
    return {
        {"valid-client-reads", ServerSent(three_blocks), true},
        {"valid-client-reads-empty", ServerSent(""), true},
        {"valid-client-reads-block-multiple", ServerSent(exact), true},
        {"valid-server-reads", ClientSent(three_blocks), true},
        {"valid-server-reads-block-multiple", ClientSent(exact, kPayloadPlain), true},
        {"valid-server-reads-empty", ClientSent(""), true},
        {"bad-block-past-total", Head(kClientReader, 3) + Block(0, "abcd"), false},
        {"bad-empty-block-early", Head(kClientReader, 3) + Block(0, ""), false},
        {"bad-cut-short", Head(kClientReader, 10) + Block(0, "abc"), false},
        {"bad-over-limit", Head(kServerReader, kMaxUpload + 1), false},
        {"bad-missing-trailer", Head(kServerReader, kPayloadBlockSize) + Block(0, exact), false},
        {"bad-full-trailer", Head(kServerReader, kPayloadBlockSize) + Block(0, exact) + Block(1, "x"), false},
    };
}
