// The receive buffer between the event daemon's socket and the handler:
// bytes are injected raw into one end of a socket pair and read from the
// other, so records arrive cut wherever the test likes.
#include "EventStream.h"
#include "KfsEvent.h"
#include "KfsEventParser.h"
#include "LogCapture.h"
#include "SocketPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Stands in for the real record handler: it keeps a byte-for-byte copy of each record it is
// handed, in order, and counts every loss report, so a test can compare both after feeding.
class RecordingHandler : public RecordHandler {
public:
    void HandleRecord(const uint8_t* record, size_t length) override {
        // Copying into a std::string keeps the bytes valid after the call returns, whatever the
        // stream later does with the memory the pointer refers to.
        records.emplace_back(reinterpret_cast<const char*>(record), length);
    }
    void EventsLost() override { ++lost; }

    std::vector<std::string> records;
    // The tests expect each skipped record or dropped buffer to add exactly one here, and compare
    // it to 0, 1 or 2.
    int lost = 0;
};

// Builds a complete create record of one path string and one file-information argument. Tests
// compare a handed-on record with the bytes of a second call for the same path.
std::string Create(const std::string& path) {
    kfs_event_arg_finfo info;
    info.mode = 0x81A4;
    return KfsRecordWriter(FSE_CREATE_FILE, 7).AddString(path).AddFinfo(info).Finish();
}

// A record of `count` raw arguments of `size` bytes each.
std::string Oversized(int count, size_t size) {
    // Each of the `count` arguments carries the same `size`-byte payload. Oversized(10, 30) gives
    // 300 payload bytes before any headers, more than 97, the largest capacity the skip test
    // tries.
    KfsRecordWriter writer(FSE_CONTENT_MODIFIED, 7);
    const std::string payload(size, 'p');
    for (int i = 0; i < count; ++i) writer.AddArgument(FSE_ARG_RAW, payload.data(), payload.size());
    return writer.Finish();
}

class EventStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeSocketPair(reader_, writer_);
        // Non-blocking, so a read on an emptied socket returns at once instead of stalling the
        // test.
        fcntl(reader_.get(), F_SETFL, O_NONBLOCK);
    }

    // ASSERT_TRUE here leaves only this helper, so a test body that calls it goes on even after a
    // refused allocation.
    void Allocate(int32_t capacity) { ASSERT_TRUE(stream_.Allocate(capacity)); }
    // Injects bytes, then one read and one processing pass.
    void Feed(const std::string& bytes) {
        WriteRaw(writer_.get(), bytes);
        // Exactly one read per call, so a record cut across two Feed calls stays partly in the
        // buffer between them, where the split tests inspect it.
        ASSERT_EQ(stream_.ReadEvent(reader_.get()), 0);
        stream_.ProcessEvent();
    }
    // Passes until the socket is drained (a small buffer takes several).
    void FeedAll(const std::string& bytes) {
        WriteRaw(writer_.get(), bytes);
        // A single read takes at most the buffer's free space, so a 64-byte buffer needs several
        // passes for a 300-byte record.
        while (Available(reader_.get(), 0) > 0) {
            ASSERT_EQ(stream_.ReadEvent(reader_.get()), 0);
            stream_.ProcessEvent();
        }
    }

    UniqueFd reader_, writer_;
    RecordingHandler handler_;
    // Declared after handler_, so the handler it is built with exists first and outlives it.
    EventStream stream_{handler_};
};

TEST_F(EventStreamTest, ARecordSplitAcrossReadsWaitsAtTheStartOfTheBuffer) {
    Allocate(EventStream::kBufferCapacity);
    const std::string first = Create("/w/a"), second = Create("/w/b");
    // The whole first record plus the first 5 bytes of the second arrive in one read, and only the
    // first is complete.
    Feed(first + second.substr(0, 5));
    ASSERT_EQ(handler_.records.size(), 1u);
    EXPECT_EQ(stream_.buffer().length, 5u);
    // The leftover 5 bytes are expected at offset 0 of the buffer, so the next read appends
    // directly after them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream_.buffer().data.get()), 5), second.substr(0, 5));
    Feed(second.substr(5));
    EXPECT_EQ(handler_.records, (std::vector<std::string>{first, second}));
    EXPECT_EQ(stream_.buffer().length, 0u);
    EXPECT_EQ(handler_.lost, 0);
}

TEST_F(EventStreamTest, NineBytesOfATenByteRecordAreKept) {
    Allocate(EventStream::kBufferCapacity);
    const std::string record = KfsRecordWriter(FSE_DELETE, 1).Finish();
    // Checks the premise that a record with no arguments is 10 bytes, so 9 is one short.
    ASSERT_EQ(record.size(), 10u);
    Feed(record.substr(0, 9));
    EXPECT_TRUE(handler_.records.empty());
    EXPECT_EQ(stream_.buffer().length, 9u);
    Feed(record.substr(9));
    EXPECT_EQ(handler_.records.size(), 1u);
}

TEST_F(EventStreamTest, AnInvalidRecordDropsTheBufferAndAsksForARescan) {
    LogCapture log;
    Allocate(EventStream::kBufferCapacity);
    // A 4097-byte raw argument makes the middle record invalid to the framing, and the valid
    // record after it in the same read is discarded with it.
    const std::string bad = KfsRecordWriter(FSE_DELETE, 1).AddArgument(FSE_ARG_RAW, std::string(4097, 'x').data(), 4097).Finish();
    Feed(Create("/w/a") + bad + Create("/w/after"));
    // Only the record before the bad one reaches the handler.
    EXPECT_EQ(handler_.records, std::vector<std::string>{Create("/w/a")});
    EXPECT_EQ(stream_.buffer().length, 0u);
    EXPECT_EQ(handler_.lost, 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("[CRIT] detector-bsd("), std::string::npos);
    EXPECT_NE(text.find("incorrect parser\n"), std::string::npos);
    EXPECT_NE(text.find("cleanup buffer and drop all events\n"), std::string::npos);

    // Records of the next read are read again.
    Feed(Create("/w/later"));
    // The drop does not persist: the next read's record is handed on normally.
    EXPECT_EQ(handler_.records.back(), Create("/w/later"));
}

TEST_F(EventStreamTest, AnInvalidKindAtTheStartDropsWithoutTheParserMessage) {
    LogCapture log;
    Allocate(EventStream::kBufferCapacity);
    // An unknown kind as the very first record loses the whole read, including the valid create
    // after it, and counts one loss.
    Feed(KfsRecordWriter(11, 1).Finish() + Create("/w/a"));
    EXPECT_TRUE(handler_.records.empty());
    EXPECT_EQ(handler_.lost, 1);
    EXPECT_EQ(log.text().find("incorrect parser"), std::string::npos);
}

TEST_F(EventStreamTest, ARecordLargerThanTheBufferIsSkippedAndTheNextIsRead) {
    LogCapture log;
    // Arguments of 30 bytes: the buffer ends inside payloads and inside
    // argument headers as the record goes by.
    for (int32_t capacity : {64, 65, 66, 67, 97}) {
        SCOPED_TRACE(capacity);
        RecordingHandler handler;
        // A fresh handler and stream per capacity. The fixture's socket is shared, and the drain
        // loop empties it before the next capacity starts.
        EventStream stream(handler);
        ASSERT_TRUE(stream.Allocate(capacity));
        WriteRaw(writer_.get(), Create("/w/a") + Oversized(10, 30) + Create("/w/b"));
        while (Available(reader_.get(), 0) > 0) {
            ASSERT_EQ(stream.ReadEvent(reader_.get()), 0);
            stream.ProcessEvent();
        }
        // The records on either side of the oversized one arrive whole at every capacity, with one
        // loss for the skipped record.
        EXPECT_EQ(handler.records, (std::vector<std::string>{Create("/w/a"), Create("/w/b")}));
        EXPECT_EQ(handler.lost, 1);
        EXPECT_EQ(stream.buffer().length, 0u);
    }
    // Only the message for the 64-byte case is checked, and the loop runs that capacity first.
    EXPECT_NE(log.text().find("event record larger than the 64-byte buffer: skipping it"), std::string::npos);
}

TEST_F(EventStreamTest, AnOversizedRecordWithABadArgumentLaterDropsTheBuffer) {
    LogCapture log;
    Allocate(64);
    // Dropping the first 8 bytes of this record leaves its argument of type 99 and what follows.
    // That tail is then appended where the oversized record's end marker was cut off, so the bad
    // argument arrives while the record is being skipped.
    const std::string bad_tail = KfsRecordWriter(FSE_DELETE, 1).AddArgument(99, "x", 1).Finish().substr(8);
    std::string record = Oversized(4, 30);
    record.resize(record.size() - kKfsEndMarkerSize);
    FeedAll(record + bad_tail);
    EXPECT_EQ(handler_.lost, 2);  // the skipped record, then the dropped buffer
    EXPECT_EQ(stream_.buffer().length, 0u);
    EXPECT_TRUE(handler_.records.empty());
}

TEST_F(EventStreamTest, ReadEventReportsTheEndOfTheConnectionAfterItsData) {
    Allocate(EventStream::kBufferCapacity);
    WriteRaw(writer_.get(), Create("/w/a"));
    // Closing the writing end makes the next read see the end of the connection after the queued
    // bytes.
    writer_.reset();
    EXPECT_EQ(stream_.ReadEvent(reader_.get()), -1);
    // The bytes read before the end stay; the caller drops the connection.
    EXPECT_EQ(stream_.buffer().length, Create("/w/a").size());
}

TEST_F(EventStreamTest, ReadEventStopsWhenTheBufferIsFull) {
    Allocate(16);
    WriteRaw(writer_.get(), std::string(40, '\0'));
    // 40 bytes are waiting but only 16 fit, so the rest stays in the socket.
    EXPECT_EQ(stream_.ReadEvent(reader_.get()), 0);
    EXPECT_EQ(stream_.buffer().length, 16u);
    // A second read without processing finds no room, reads nothing and still reports success.
    EXPECT_EQ(stream_.ReadEvent(reader_.get()), 0);
    EXPECT_EQ(stream_.buffer().length, 16u);
}

// 9 bytes is one less than the argument-less record measured in the nine-of-ten test.
TEST_F(EventStreamTest, TooSmallABufferIsRefused) { EXPECT_FALSE(stream_.Allocate(9)); }

// Whatever arrives, cut anywhere: no crash, no read outside the buffer,
// and every record handed on is one the framing accepts whole.
TEST_F(EventStreamTest, RandomAndMutatedStreamsNeverBreakTheBuffer) {
    LogCapture log;
    Allocate(4096);
    // A fixed seed makes every run feed the same bytes, so a failure repeats.
    std::mt19937 random(20240613);
    const std::string valid = Create("/w/a") + KfsRecordWriter(FSE_RENAME, 1).AddString("/w/x").AddString("/w/y").Finish() +
                              KfsRecordWriter(FSE_EVENTS_DROPPED, 0).Finish();
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        // Every third round sends 0 to 2999 purely random bytes. The other rounds send 20 copies
        // of three valid records, with up to 7 bytes flipped and the tail cut at a random length.
        if (round % 3 == 0) {
            bytes.resize(random() % 3000);
            for (char& c : bytes) c = static_cast<char>(random());
        } else {
            for (int i = 0; i < 20; ++i) bytes += valid;
            // Flip bytes and cut the tail.
            for (int flips = random() % 8; flips > 0; --flips) bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
            // The new length is below the size, so at least one byte is cut. bytes is not empty
            // here because valid is not.
            bytes.resize(random() % bytes.size());
        }
        for (size_t at = 0; at < bytes.size();) {
            // Pieces are 1 to 700 bytes long, and substr shortens the last one to what remains.
            const size_t piece = 1 + random() % 700;
            FeedAll(bytes.substr(at, piece));
            at += piece;
        }
        // After every round, the held length stays within the capacity.
        ASSERT_LE(stream_.buffer().length, static_cast<uint32_t>(stream_.buffer().capacity));
    }
    for (const std::string& record : handler_.records) {
        // Reparsing each handed-on record must consume exactly its length, so no partial or
        // overlong record got through.
        ASSERT_EQ(PrintEvent(reinterpret_cast<const uint8_t*>(record.data()), record.size()),
                  static_cast<int>(record.size()));
    }
    // The rounds must produce both lost and delivered records, or they exercised little.
    EXPECT_GT(handler_.lost, 0);
    EXPECT_GT(handler_.records.size(), 0u);
}

}  // namespace
