// The detector's side of the event daemon's socket: bytes arrive in pieces
// of any size, the stream cuts them into records, and each record's
// arguments are decoded. The first input byte picks the receive buffer's
// size (small ones reach the oversized-record skipping), the second the
// size of the pieces; the rest is the stream.
//
// What is accepted must be consistent: every record handed over is one
// PrintEvent frames at exactly its length, the records are the stream's
// bytes in order with nothing left out, and as long as nothing was lost
// the pieces' sizes change nothing.
#include "FuzzTarget.h"

#include "EventStream.h"
#include "KfsEvent.h"
#include "KfsEventParser.h"
#include "RecordFormatter.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kControlBytes = 2;
// Buffer sizes the first byte picks from: header-sized steps up to about
// 2 KiB; the top values give a buffer the whole stream fits in.
constexpr uint8_t kWholeStreamPick = 0xc0;
constexpr size_t kBufferStep = 32;
constexpr size_t kLargestPiece = 256;

class Collector : public RecordHandler {
public:
    void HandleRecord(const uint8_t* record, size_t length) override {
        // A copy of exactly its length: the decoder must not read past it.
        std::unique_ptr<uint8_t[]> own(new uint8_t[length]);
        memcpy(own.get(), record, length);
        const int framed = PrintEvent(own.get(), length);
        FUZZ_CHECK(framed == static_cast<int>(length), "a %zu-byte record handed over, framed as %d", length,
                   framed);
        KfsEventArgs args;
        if (ParseEventArguments(own.get(), length, args) == 0) {
            FUZZ_CHECK(args.args_length == length - kKfsHeaderSize, "arguments of %u bytes in a %zu-byte record",
                       args.args_length, length);
        }
        records.append(reinterpret_cast<const char*>(record), length);
        ++count;
    }
    void EventsLost() override { lost = true; }

    std::string records;
    size_t count = 0;
    bool lost = false;
};

void MakeSocketPair(UniqueFd& reader, UniqueFd& writer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) FuzzFail("socketpair: %d", errno);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// Sends |stream| in pieces of |piece| bytes, reading and cutting after
// each as the detector's loop does, until the writer's end is closed and
// the reader has seen it.
void Feed(const std::string& stream, size_t piece, size_t capacity, Collector& collector) {
    EventStream events(collector);
    if (!events.Allocate(static_cast<int32_t>(capacity))) FuzzFail("no buffer of %zu bytes", capacity);
    UniqueFd reader, writer;
    MakeSocketPair(reader, writer);
    size_t sent = 0;
    for (;;) {
        if (writer && sent < stream.size()) {
            const size_t want = std::min(piece, stream.size() - sent);
            const ssize_t n = send(writer.get(), stream.data() + sent, want, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (errno != EAGAIN) FuzzFail("send: %d", errno);
        }
        if (writer && sent == stream.size()) writer.reset();
        const int read = events.ReadEvent(reader.get());
        events.ProcessEvent();
        if (read != 0) break;
    }
    // What stays is an unfinished record: never more than the buffer holds.
    FUZZ_CHECK(events.buffer().length <= capacity, "%u bytes held in a %zu-byte buffer", events.buffer().length,
               capacity);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 1;
    const std::string stream(reinterpret_cast<const char*>(data) + kControlBytes, size - kControlBytes);
    const size_t whole = std::max(stream.size(), kKfsMinRecordSize);
    const size_t capacity = data[0] >= kWholeStreamPick ? whole : kKfsMinRecordSize + data[0] % 64 * kBufferStep;
    const size_t piece = 1 + data[1] % kLargestPiece;

    Collector pieces;
    Feed(stream, piece, capacity, pieces);
    FUZZ_CHECK(pieces.lost || stream.compare(0, pieces.records.size(), pieces.records) == 0,
               "the records handed over are not the stream's first bytes");
    if (pieces.lost) return 1;

    Collector at_once;
    Feed(stream, stream.size() + 1, whole, at_once);
    if (!at_once.lost) {
        FUZZ_CHECK(pieces.records == at_once.records && pieces.count == at_once.count,
                   "%zu records in pieces of %zu, %zu at once", pieces.count, piece, at_once.count);
    }
    return pieces.records.size() == stream.size() ? 0 : 1;
}

namespace {

kfs_event_arg_finfo Info(uint64_t ino, uint32_t mode) {
    kfs_event_arg_finfo info;
    info.ino = ino;
    info.dev = 3;
    info.mode = mode;
    info.uid = 1000;
    info.gid = 1000;
    return info;
}

// Records as the event daemon formats them for a client of /w.
std::string DaemonRecords() {
    const ClientTree tree{"/w", "/w"};
    const FsChange changes[] = {
        FsChange::Single(FSE_CREATE_FILE, "/w/a.txt", Info(11, 0100644)),
        FsChange::Single(FSE_CREATE_DIR, "/w/docs", Info(12, 040755)),
        FsChange::Single(FSE_CONTENT_MODIFIED, "/w/docs/b.bin", Info(13, 0100600)),
        FsChange::Rename("/w/a.txt", "/w/docs/a.txt", Info(11, 0100644)),
        FsChange::Single(FSE_DELETE, "/w/docs/b.bin", Info(13, 0100600)),
        FsChange::TreeGone("/w"),
        FsChange::EventsDropped(),
    };
    std::string stream;
    for (const FsChange& change : changes) {
        std::string record;
        if (FormatRecord(change, tree, record)) stream += record;
    }
    return stream;
}

std::string Controls(uint8_t buffer_pick, uint8_t piece_pick) {
    return std::string{static_cast<char>(buffer_pick), static_cast<char>(piece_pick)};
}

}  // namespace

std::vector<FuzzSeed> FuzzSeeds() {
    const std::string records = DaemonRecords();
    const std::string one = KfsRecordWriter(FSE_CREATE_FILE, 42).AddString("/w/x").AddFinfo(Info(5, 0100644)).Finish();
    const std::string timed = KfsRecordWriter(FSE_STAT_CHANGED | FSE_COMBINED_EVENTS, 7)
                                  .AddString("/w/y")
                                  .AddArgument(FSE_ARG_INO, "\x05\0\0\0", 4)
                                  .AddArgument(FSE_ARG_INT64, "\1\2\3\4\5\6\7\x08", 8)
                                  .Finish();
    const std::string oversized = KfsRecordWriter(FSE_CREATE_FILE, 1).AddString(std::string(600, 'n')).Finish();
    std::string bad_type = one;
    bad_type[0] = 0x77;
    std::string bad_argument = one;
    bad_argument[8] = 0x0d;
    std::string bad_length = one;
    bad_length[10] = 0x10;
    bad_length[11] = 0x10;
    return {
        {"valid-daemon-whole", Controls(0xff, 0xff) + records, true},
        {"valid-daemon-bytewise", Controls(0xff, 0) + records, true},
        {"valid-daemon-small-buffer", Controls(4, 13) + records, true},
        {"valid-combined-int64", Controls(0xc0, 5) + timed + one, true},
        // A record the buffer cannot hold is passed, the next one is read.
        {"bad-oversized-then-valid", Controls(2, 31) + oversized + one, false},
        {"bad-cut-record", Controls(0xff, 3) + one + one.substr(0, one.size() - 1), false},
        {"bad-kind", Controls(0xff, 7) + one + bad_type, false},
        {"bad-argument-type", Controls(0xff, 7) + bad_argument + one, false},
        {"bad-argument-length", Controls(20, 9) + one + bad_length, false},
        {"bad-no-controls", "\x01", false},
    };
}
