// The rescan comparison on lists built in memory: which events each
// difference between the disk and the event database becomes, and in which
// order they are queued.
#include "ExpanderSetup.h"
#include "FileList.h"
#include "FileOp.h"
#include "LogCapture.h"
#include "RescanScope.h"
#include "TestDir.h"
#include "WatchFolder.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Entry {
    std::string path;  // relative, without the leading "/"
    bool dir;
    uint32_t mtime;
    uint64_t size;
};

Entry F(const std::string& path, uint32_t mtime = 100, uint64_t size = 10) { return {path, false, mtime, size}; }
Entry D(const std::string& path) { return {path, true, 0, 0}; }

void Fill(FileList& list, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        const int rc = e.dir ? list.AddDirectory(e.path, e.mtime) : list.AddFile(e.path, e.mtime, e.size);
        ASSERT_GE(rc, 0) << e.path;
    }
}

struct CompareCase {
    const char* name;
    std::vector<Entry> disk;
    std::vector<Entry> db;
    bool prefer_download;
    std::vector<std::string> local;
    std::vector<std::string> server;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class CompareFileListCases : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareFileListCases, QueuesTheDifferences) {
    const CompareCase& c = GetParam();
    ExpanderSetup fixture;
    StringBuffer buffer;
    FileList disk(buffer);
    FileList db(buffer);
    Fill(disk, c.disk);
    Fill(db, c.db);
    for (const Entry& e : c.db) {
        if (!e.dir) fixture.DbFile("/" + e.path, e.mtime, e.size);
    }
    fixture.expander().CompareFileList(disk, db, c.prefer_download);
    const ExpanderSetup::Queued queued = fixture.Drain();
    EXPECT_EQ(queued.local, c.local);
    EXPECT_EQ(queued.server, c.server);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareFileListCases,
    ::testing::Values(
        CompareCase{"same_time_and_size_is_skipped", {F("a"), D("d"), F("d/x")}, {F("a"), D("d"), F("d/x")},
                    false, {}, {}},
        CompareCase{"size_differs_is_uploaded", {F("a", 100, 11)}, {F("a", 100, 10)}, false, {"upload /a"}, {}},
        CompareCase{"time_differs_is_uploaded", {F("a", 101)}, {F("a", 100)}, true, {"upload /a"}, {}},
        CompareCase{"directory_times_are_not_compared", {{"d", true, 5, 0}}, {{"d", true, 9, 0}}, false, {}, {}},
        CompareCase{"disk_only_file_is_uploaded", {F("new")}, {}, false, {"upload /new"}, {}},
        CompareCase{"database_only_file_is_removed", {}, {F("gone")}, false, {"remove /gone"}, {}},
        CompareCase{"database_only_file_is_downloaded_at_start_up", {}, {F("gone")}, true, {}, {"download /gone"}},
        CompareCase{"database_directory_is_a_file_on_disk", {F("x")}, {D("x"), F("x/in")}, false,
                    {"remove /x/in", "upload /x"}, {}},
        CompareCase{"database_directory_is_a_file_on_disk_at_start_up", {F("x")}, {D("x")}, true, {"upload /x"},
                    {"download dir /x"}},
        CompareCase{"database_file_is_a_directory_on_disk_at_start_up", {D("x")}, {F("x")}, true,
                    {"upload dir /x"}, {"download /x"}},
        // The zip sorts after the folder's name, so a plain string order of
        // the whole paths would meet the two walks out of step.
        CompareCase{"photos_zip_beside_photos_folder",
                    {F("Photos.zip"), D("Photos"), F("Photos/a.jpg"), F("Photos/b.jpg")},
                    {D("Photos"), F("Photos/a.jpg"), F("Photos/b.jpg")}, false, {"upload /Photos.zip"}, {}},
        CompareCase{"bytes_below_the_separator",
                    {F("a b"), D("a"), F("a/x"), F("a-b")},
                    {F("a b"), D("a"), F("a/x"), F("a-b"), F("a/y")}, false, {"remove /a/y"}, {}},
        CompareCase{"removed_directory_children_before_the_directory", {F("keep")},
                    {F("keep"), D("old"), D("old/sub"), F("old/sub/deep"), F("old/z")}, false,
                    {"remove /old/z", "remove /old/sub/deep", "remove dir /old/sub", "remove dir /old"}, {}},
        CompareCase{"new_directory_contents_before_the_directory", {D("new"), F("new/b"), F("new/a")}, {}, false,
                    {"upload /new/b", "upload /new/a", "upload dir /new"}, {}},
        CompareCase{"both_empty", {}, {}, true, {}, {}}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

// --- same size and time ------------------------------------------------------------

// An edit that keeps the size within the second the record holds matches
// it on size and time: the content decides unless the record was committed
// safely after that second.
TEST(CompareFileListSameSizeAndTime, ContentDecidesUnlessTheCommitIsSafelyLater) {
    constexpr uint32_t kTime = 1700000000;
    const std::string recorded = "recorded content";
    const std::string edited = "edited  content!";
    ASSERT_EQ(recorded.size(), edited.size());
    const struct {
        const char* name;
        int64_t committed;  // or kNoSignature
        bool edited;
        bool uploaded;
    } cases[] = {
        {"committed in the same second, edited", kTime, true, true},
        {"committed in the next second, edited", kTime + 1, true, true},
        {"committed in the same second, untouched", kTime, false, false},
        {"no signature, edited", ExpanderSetup::kNoSignature, true, true},
        {"no signature, untouched", ExpanderSetup::kNoSignature, false, false},
        // Trusted: the content is not read, which keeps a rescan cheap.
        {"committed safely later, edited", kTime + 2, true, false},
    };
    for (const auto& c : cases) {
        ExpanderSetup fixture;
        WriteFileText(fixture.Local("/f"), recorded);
        std::string checksum;
        ASSERT_TRUE(ChecksumAt(AT_FDCWD, fixture.Local("/f"), checksum));
        fixture.DbSyncedFile("/f", kTime, recorded.size(), checksum, c.committed);
        WriteFileText(fixture.Local("/f"), c.edited ? edited : recorded);
        ASSERT_EQ(FSUTime(fixture.Local("/f"), kTime, kTime), 0);
        fixture.Rescan("/", false);
        const ExpanderSetup::Queued queued = fixture.Drain();
        EXPECT_EQ(queued.local, c.uploaded ? std::vector<std::string>{"upload /f"} : std::vector<std::string>{})
            << c.name;
        EXPECT_TRUE(queued.server.empty()) << c.name;
    }
}

// --- what takes part ---------------------------------------------------------------

TEST(CompareFileListScope, ExcludedPartsQueueNothing) {
    ExpanderSetup fixture;
    StringBuffer buffer;
    FileList disk(buffer);
    FileList db(buffer);
    // "locked" could not be read, "Cafe\xcc\x81" (not composed) is not supported: the
    // database's entries below the one and at the composed twin of the other stay.
    Fill(disk, {D("locked"), F("locked/partly"), F("changed", 200)});
    Fill(db, {D("locked"), F("locked/x"), D("locked/sub"), F("Caf\xc3\xa9"), F("changed", 100), F("gone")});
    RescanScope scope;
    scope.ExcludeBelow("/locked");
    scope.ExcludeEntry("/Caf\xc3\xa9");
    fixture.expander().CompareFileList(disk, db, false, scope);
    const ExpanderSetup::Queued queued = fixture.Drain();
    EXPECT_EQ(queued.local, (std::vector<std::string>{"remove /gone", "upload /changed"}));
    EXPECT_TRUE(queued.server.empty());
}

TEST(CompareFileListScope, SubtreeRootAndItsAncestorsTakeNoPart) {
    ExpanderSetup fixture;
    StringBuffer buffer;
    FileList disk(buffer);
    FileList db(buffer);
    // As a rescan of /a/b lists them: the disk under the root's nodes, the
    // database with its paths from the watch folder.
    Fill(disk, {D("a/b"), F("a/b/new")});
    Fill(db, {F("a/b/old")});
    RescanScope scope("/a/b");
    fixture.expander().CompareFileList(disk, db, false, scope);
    EXPECT_EQ(fixture.Drain().local, (std::vector<std::string>{"remove /a/b/old", "upload /a/b/new"}));
}

TEST(CompareFileListScope, TakesMatchesWholeComponents) {
    RescanScope scope("/docs/sub");
    scope.ExcludeBelow("/docs/sub/locked");
    scope.ExcludeEntry("/docs/sub/odd");
    const struct {
        const char* path;
        bool takes;
    } cases[] = {
        {"/docs", false},          {"/docs/sub", false},           {"/docs/sub/x", true},
        {"/docs/sub2", true},      {"/docs/sub/locked", true},     {"/docs/sub/locked/x", false},
        {"/docs/sub/locked2", true}, {"/docs/sub/odd", false},     {"/docs/sub/odd/deep", false},
        {"/docs/sub/odder", true},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.Takes(c.path), c.takes) << c.path;
    EXPECT_FALSE(scope.TakesNothing());
    scope.ExcludeBelow("/docs/sub");
    EXPECT_TRUE(scope.TakesNothing());
}

// --- stopping ------------------------------------------------------------------------

struct StopCase {
    size_t batch;
    std::vector<std::string> queued;
};

class CompareFileListStop : public ::testing::TestWithParam<StopCase> {};

// A stop requested while the third event is queued ends the comparison at
// the end of the batch being handed over: what came before is queued in
// order, nothing after it.
TEST_P(CompareFileListStop, StopsBetweenTwoBatches) {
    const StopCase& c = GetParam();
    LogCapture log("expander_debug=6");
    ExpanderSetup fixture;
    fixture.expander().SetPushBatch(c.batch);
    StringBuffer buffer;
    FileList disk(buffer);
    FileList db(buffer);
    std::vector<Entry> many;
    for (int i = 0; i < 50; ++i) many.push_back(F("f" + std::to_string(100 + i)));
    Fill(disk, many);
    int writes = 0;
    fixture.setup.store.SetWriteHook([&fixture, &writes](const std::string&, int) {
        if (++writes == 3) fixture.expander().Stop();
    });
    fixture.expander().CompareFileList(disk, db, false);
    fixture.setup.store.SetWriteHook(nullptr);
    EXPECT_EQ(fixture.Drain().local, c.queued);
    EXPECT_NE(log.text().find("CompareFileList: user stopped\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, CompareFileListStop,
    ::testing::Values(StopCase{1, {"upload /f149", "upload /f148", "upload /f147"}},
                      StopCase{4, {"upload /f149", "upload /f148", "upload /f147", "upload /f146"}}));

}  // namespace
