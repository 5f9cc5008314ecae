// Parts of the event daemon checked in-process: the bytes of a client's
// records, move pairing across reads, and the write throttle.
#include "FsChange.h"
#include "InotifyMapper.h"
#include "KfsEventParser.h"
#include "ModifyThrottle.h"
#include "MovePairer.h"
#include "RecordFormatter.h"
#include "TestDir.h"
#include "TreePath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// These copy each value's bytes as they sit in memory, and the expected records are built from
// them.
std::string Le32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string Le16(uint16_t value) { return std::string(reinterpret_cast<const char*>(&value), 2); }

// Every field except ino and mode is fixed, so records built from the same inputs match byte for
// byte.
kfs_event_arg_finfo Info(uint64_t ino, uint32_t mode) {
    kfs_event_arg_finfo info;
    info.ino = ino;
    info.dev = 2049;
    info.mode = mode;
    info.uid = 1000;
    info.gid = 100;
    return info;
}

// Fields are laid out in order: 8 bytes of ino, then four 4-byte fields, 24 bytes in all. That is
// the length the creation record declares for its file info argument.
std::string InfoBytes(const kfs_event_arg_finfo& info) {
    std::string bytes(reinterpret_cast<const char*>(&info.ino), 8);
    return bytes + Le32(info.dev) + Le32(info.mode) + Le32(info.uid) + Le32(info.gid);
}

// A client that spelled its folder through a link.
const ClientTree kTree{"/real/w", "/home/u/w"};

std::string Format(const FsChange& change, const ClientTree& tree = kTree) {
    std::string record;
    return FormatRecord(change, tree, record) ? record : std::string("<none>");
}

// Both readers must accept the whole record: PrintEvent has to consume every byte, and
// ParseEventArguments must return 0 before its paths are checked.
KfsEventArgs Decode(const std::string& record) {
    KfsEventArgs args;
    EXPECT_EQ(PrintEvent(reinterpret_cast<const uint8_t*>(record.data()), record.size()),
              static_cast<int>(record.size()));
    EXPECT_EQ(ParseEventArguments(reinterpret_cast<const uint8_t*>(record.data()), record.size(), args), 0);
    return args;
}

// The record is laid out as the type, a zero 32-bit field, a string argument whose length counts
// the trailing NUL, the 24-byte info argument, and a closing 16-bit value. The path comes in under
// /real/w and goes out in the client's /home/u/w spelling.
TEST(RecordFormatter, ACreationIsLaidOutByteForByte) {
    const kfs_event_arg_finfo info = Info(77, 0100644);
    const std::string path = "/home/u/w/a.txt";
    const std::string expected = Le32(FSE_CREATE_FILE) + Le32(0) + Le16(FSE_ARG_STRING) +
                                 Le16(static_cast<uint16_t>(path.size() + 1)) + path + std::string(1, '\0') +
                                 Le16(FSE_ARG_FINFO) + Le16(24) + InfoBytes(info) + Le16(0xB33F);
    EXPECT_EQ(Format(FsChange::Single(FSE_CREATE_FILE, "/real/w/a.txt", info)), expected);
}

// A side of a rename that lies outside the tree becomes "/", and a change wholly outside gives no
// record. A removed tree is reported only when it is the folder itself or one of its ancestors.
TEST(RecordFormatter, EachClientSeesOnlyItsTreeAndOutsideIsSlash) {
    const kfs_event_arg_finfo info = Info(5, 040755);
    struct Case {
        const char* name;
        FsChange change;
        std::string first, second;  // "<none>": no record
    } cases[] = {
        {"inside", FsChange::Single(FSE_DELETE, "/real/w/d", info), "/home/u/w/d", ""},
        {"the folder itself", FsChange::Single(FSE_STAT_CHANGED, "/real/w", info), "/home/u/w", ""},
        {"sibling with the same prefix", FsChange::Single(FSE_DELETE, "/real/wx/a", info), "<none>", ""},
        {"rename inside", FsChange::Rename("/real/w/a", "/real/w/b", info), "/home/u/w/a", "/home/u/w/b"},
        {"moved out to another tree", FsChange::Rename("/real/w/a", "/other/a", info), "/home/u/w/a", "/"},
        {"moved out of every tree", FsChange::Rename("/real/w/a", "", info), "/home/u/w/a", "/"},
        {"moved in from another tree", FsChange::Rename("/other/a", "/real/w/a", info), "/", "/home/u/w/a"},
        {"moved in from nowhere", FsChange::Rename("", "/real/w/a", info), "/", "/home/u/w/a"},
        {"elsewhere entirely", FsChange::Rename("/x/a", "/x/b", info), "<none>", ""},
        {"folder gone", FsChange::TreeGone("/real/w"), "/home/u/w", "/"},
        {"a parent gone", FsChange::TreeGone("/real"), "/home/u/w", "/"},
        {"a subfolder gone", FsChange::TreeGone("/real/w/sub"), "<none>", ""},
    };
    for (const Case& c : cases) {
        const std::string record = Format(c.change);
        // Cases expecting no record stop here; for the others, second is empty when the change
        // carries a single path.
        if (c.first == "<none>") {
            EXPECT_EQ(record, "<none>") << c.name;
            continue;
        }
        ASSERT_NE(record, "<none>") << c.name;
        const KfsEventArgs args = Decode(record);
        EXPECT_EQ(args.first_path, c.first) << c.name;
        EXPECT_EQ(args.second_path, c.second) << c.name;
    }
}

TEST(RecordFormatter, LostEventsAreABareRecordForEveryone) {
    // Lost events give a record with no arguments: only the type, a zero field and the closing
    // value.
    EXPECT_EQ(Format(FsChange::EventsDropped()), Le32(999) + Le32(0) + Le16(0xB33F));
}

// A path over 5000 bytes is too long for one argument, so it becomes a folder creation flagged
// with dropped events. The reported folder's length must be under the argument limit but within
// 102 bytes of it, which is room for one 100-byte component and its slash.
TEST(RecordFormatter, APathTooLongForOneArgumentBecomesARescanOfAFolderThatFits) {
    std::string deep = "/real/w";
    while (deep.size() < 5000) deep += "/" + std::string(100, 'd');
    const std::string record = Format(FsChange::Single(FSE_CREATE_FILE, deep + "/f", Info(1, 0100644)));
    const uint32_t type = KfsLoad32(reinterpret_cast<const uint8_t*>(record.data()));
    EXPECT_EQ(type, FSE_CREATE_DIR | FSE_CONTAINS_DROPPED_EVENTS);
    const KfsEventArgs args = Decode(record);
    EXPECT_LT(args.first_path.size(), kKfsMaxArgLength);
    EXPECT_GT(args.first_path.size(), kKfsMaxArgLength - 102);
    // The reported folder must be an ancestor of the deep path in the client's spelling.
    EXPECT_TRUE(IsUnder(Rebase(deep, "/real/w", "/home/u/w"), args.first_path));

    // Both sides of a rename count: the whole folder is rescanned.
    const std::string renamed = Format(FsChange::Rename("/real/w/a", deep, Info(1, 0100644)));
    EXPECT_EQ(Decode(renamed).first_path, "/home/u/w");
}

// Changes pushed after a waiting move-from are held behind it, so at 10 ms only the earlier
// creation is out, and the deadline is t0 plus the 50 ms window. Completing cookie 42 turns the
// entry into a rename in place that uses the arriving info, and a second completion of that cookie
// fails.
TEST(MovePairer, AMoveToArrivingLaterCompletesTheRenameInPlace) {
    MovePairer pairer(milliseconds(50));
    const auto t0 = Clock::now();
    pairer.Push(FsChange::Single(FSE_CREATE_FILE, "/w/before", Info(1, 0)));
    pairer.PushMoveFrom(42, "/w/old", true, t0);
    pairer.Push(FsChange::Single(FSE_CREATE_FILE, "/w/between", Info(2, 0)));

    std::vector<FsChange> out;
    std::vector<MovePairer::MovedOut> moved_out;
    pairer.TakeReady(t0 + milliseconds(10), out, moved_out);
    ASSERT_EQ(out.size(), 1u);  // held behind the waiting move
    EXPECT_EQ(pairer.NextDeadline(), t0 + milliseconds(50));

    std::string from;
    ASSERT_TRUE(pairer.CompleteMove(42, "/w/new", Info(9, 040755), from));
    EXPECT_EQ(from, "/w/old");
    EXPECT_FALSE(pairer.CompleteMove(42, "/w/again", Info(9, 040755), from));
    // Once completed, the rename and the change held behind it come out together: three changes in
    // all, with the rename second.
    pairer.TakeReady(t0 + milliseconds(11), out, moved_out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].path, "/w/old");
    EXPECT_EQ(out[1].new_path, "/w/new");
    EXPECT_EQ(out[1].info.ino, 9u);
    EXPECT_EQ(out[2].path, "/w/between");
    EXPECT_TRUE(moved_out.empty());
}

// At 49 ms neither move has expired; at exactly 50 ms the first one has, and becomes a rename with
// an empty destination plus a moved-out entry flagged as a directory. The second move, started 5
// ms later, is still waiting.
TEST(MovePairer, AnUnpairedMoveFromBecomesAMoveOutWhenTheWindowCloses) {
    MovePairer pairer(milliseconds(50));
    const auto t0 = Clock::now();
    pairer.PushMoveFrom(1, "/w/gone", true, t0);
    pairer.PushMoveFrom(2, "/w/file", false, t0 + milliseconds(5));
    std::vector<FsChange> out;
    std::vector<MovePairer::MovedOut> moved_out;
    pairer.TakeReady(t0 + milliseconds(49), out, moved_out);
    EXPECT_TRUE(out.empty());
    pairer.TakeReady(t0 + milliseconds(50), out, moved_out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, "/w/gone");
    EXPECT_EQ(out[0].new_path, "");
    // 0xF000 masks the file-type bits and 0x4000 marks a directory, matching the true passed to
    // PushMoveFrom.
    EXPECT_EQ(out[0].info.mode & 0xF000, 0x4000u);
    ASSERT_EQ(moved_out.size(), 1u);
    EXPECT_TRUE(moved_out[0].is_dir);
    // The second one still pairs.
    std::string from;
    EXPECT_TRUE(pairer.CompleteMove(2, "/w/file2", Info(3, 0100644), from));
    // A cookie whose window has closed can no longer be completed.
    EXPECT_FALSE(pairer.CompleteMove(1, "/w/late", Info(3, 0), from));
}

// Two writes within 100 ms give a single report, due by 200 ms, and Forget drops a path before it
// comes due. After its report, a path waits for a new write, whose deadline is 401 + 100 = 501 ms.
TEST(ModifyThrottle, AFileWrittenAndKeptOpenIsReportedOncePerInterval) {
    ModifyThrottle throttle(milliseconds(100));
    const auto t0 = Clock::now();
    throttle.Modified("/w/log", t0);
    throttle.Modified("/w/log", t0 + milliseconds(50));
    throttle.Modified("/w/closed", t0 + milliseconds(60));
    throttle.Forget("/w/closed");  // its close reports it
    std::vector<std::string> due;
    throttle.TakeDue(t0 + milliseconds(99), due);
    EXPECT_TRUE(due.empty());
    throttle.TakeDue(t0 + milliseconds(200), due);
    EXPECT_EQ(due, std::vector<std::string>{"/w/log"});
    // Quiet afterwards: nothing more until the next write.
    due.clear();
    throttle.TakeDue(t0 + milliseconds(400), due);
    EXPECT_TRUE(due.empty());
    throttle.Modified("/w/log", t0 + milliseconds(401));
    EXPECT_EQ(throttle.NextDeadline(), t0 + milliseconds(501));
}

// The kernel's queue holds this many events; more are lost.
long MaxQueuedEvents() {
    // If the file cannot be read, value stays 0, and the test using it skips.
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long value = 0;
    in >> value;
    return value;
}

// The inotify queue is filled past its limit without being read, so the kernel drops events. The
// mapper must then emit a change scoped to every client and end with two watches: the root and the
// late folder.
TEST(InotifyMapper, AnOverflowingQueueTellsEveryClientToRescan) {
    constexpr long kMostEventsForATest = 100000;
    const long limit = MaxQueuedEvents();
    // Skips when the limit is unknown, or too large to fill in a reasonable time.
    if (limit <= 0 || limit > kMostEventsForATest) GTEST_SKIP() << "kernel queue of " << limit << " events";
    TestDir dir;
    const std::string files[] = {dir.Write("a", ""), dir.Write("b", "")};
    InotifyMapper mapper{InotifyMapper::Settings()};
    ASSERT_TRUE(mapper.Open());
    mapper.SetRoots({dir.path()});
    // Nothing is read meanwhile. Alternating files: the kernel folds only
    // an event equal to the one before it.
    for (long i = 0; i <= limit; ++i) ASSERT_EQ(chmod(files[i % 2].c_str(), i % 2 ? 0600 : 0644), 0);
    // Its creation is lost with the rest.
    ASSERT_EQ(mkdir((dir / "late").c_str(), 0755), 0);

    // The same instant is used for every pass, so only changes ready without waiting are
    // collected.
    const auto now = InotifyMapper::Clock::now();
    std::vector<FsChange> changes;
    for (int pass = 0; pass < 4; ++pass) {
        mapper.ReadEvents(now);
        for (FsChange& change : mapper.TakeReady(now)) changes.push_back(std::move(change));
    }
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(),
                            [](const FsChange& c) { return c.scope == FsChange::Scope::kEveryone; }));
    // The directory made meanwhile is watched after all.
    EXPECT_EQ(mapper.WatchCount(), 2u);
}

// IsUnder matches only at a component boundary, so /ab is not under /a, while every absolute path
// is under /. ParentOf a top-level path gives /.
TEST(TreePath, PrefixesEndAtAComponent) {
    EXPECT_TRUE(IsUnder("/a/b", "/a"));
    EXPECT_TRUE(IsUnder("/a", "/a"));
    EXPECT_FALSE(IsUnder("/ab", "/a"));
    EXPECT_FALSE(IsUnder("/", "/a"));
    EXPECT_TRUE(IsUnder("/x", "/"));
    EXPECT_EQ(Rebase("/real/w/x", "/real/w", "/home/w"), "/home/w/x");
    EXPECT_EQ(ParentOf("/a/b"), "/a");
    EXPECT_EQ(ParentOf("/a"), "/");
}

}  // namespace
