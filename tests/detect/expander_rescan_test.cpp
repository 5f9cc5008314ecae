// Rescans of a real folder against a real event database: what is queued,
// and that an incomplete listing never turns into removals.
#include "ErrorCodes.h"
#include "ExpanderSetup.h"
#include "LogCapture.h"
#include "Unprivileged.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// A rescan of the whole folder skips this directory only when it sits directly under the watch
// folder.
constexpr const char* kWorkingDirectory = "/.ZevolanWorkingDirectory";

// Used to look for -SYNC_ERR_FOLDER_MISSING among the statuses the UI received.
bool Contains(const std::vector<int>& values, int value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A folder both sides know, with one difference of every kind.
void MakeMixedFolder(ExpanderSetup& f) {
    // Disk and database agree on a.txt and docs/x, while b.txt differs in size (4 on disk, 3 in
    // the database). c.txt exists only on disk, and gone.txt and docs/old exist only in the
    // database.
    f.DiskFile("/a.txt", 100, 3);  // unchanged
    f.DiskFile("/b.txt", 100, 4);  // size changed
    f.DiskFile("/c.txt", 100, 1);  // new
    f.DiskDir("/docs");
    f.DiskFile("/docs/x", 100, 1);  // unchanged
    f.DbFile("/a.txt", 100, 3);
    f.DbFile("/b.txt", 100, 3);
    f.DbFile("/gone.txt", 100, 1);
    f.DbDir("/docs");
    f.DbFile("/docs/x", 100, 1);
    f.DbFile("/docs/old", 100, 1);
}

// At run time, database-only entries become local removals, and disk-only or resized files become
// uploads. a.txt, docs and docs/x match and queue nothing, and the server queue stays empty; the
// expected order puts the removals before the uploads.
TEST(ExpanderRescan, WholeFolderAtRunTimeRemovesWhatIsGone) {
    ExpanderSetup f;
    MakeMixedFolder(f);
    f.Rescan("/", false);
    const ExpanderSetup::Queued queued = f.Drain();
    EXPECT_EQ(queued.local, (Texts{"remove /gone.txt", "remove /docs/old", "upload /c.txt", "upload /b.txt"}));
    EXPECT_TRUE(queued.server.empty());
}

// At start-up the same two database-only entries go to the server queue as downloads instead of
// being removed, while the uploads are unchanged.
TEST(ExpanderRescan, WholeFolderAtStartUpFetchesWhatIsGone) {
    ExpanderSetup f;
    MakeMixedFolder(f);
    f.Rescan("/", true);
    const ExpanderSetup::Queued queued = f.Drain();
    EXPECT_EQ(queued.local, (Texts{"upload /c.txt", "upload /b.txt"}));
    EXPECT_EQ(queued.server, (Texts{"download /gone.txt", "download /docs/old"}));
}

// The top-level working directory and its file are never queued. A folder of the same name under
// /sub is uploaded like any other, deepest entry first, and a rescan or expand aimed at the
// top-level one itself queues nothing.
TEST(ExpanderRescan, WorkingDirectoryIsSkippedAtTheTopOnly) {
    ExpanderSetup f;
    f.DiskDir(kWorkingDirectory);
    f.DiskFile(std::string(kWorkingDirectory) + "/1.temp", 100, 1);
    f.DiskDir(std::string("/sub") + kWorkingDirectory);
    f.DiskFile(std::string("/sub") + kWorkingDirectory + "/y", 100, 1);
    f.Rescan("/", false);
    EXPECT_EQ(f.Drain().local, (Texts{"upload /sub/.ZevolanWorkingDirectory/y", "upload dir /sub/.ZevolanWorkingDirectory",
                                      "upload dir /sub"}));
    f.Rescan(kWorkingDirectory, false);
    f.Expand(kWorkingDirectory);
    EXPECT_TRUE(f.Drain().local.empty());
}

// A rescan of /docs compares only paths under /docs, so /other on disk and /elsewhere in the
// database are left out. Each queued path is still given in full from the watch folder's root.
TEST(ExpanderRescan, SubtreeQueuesOnlyItsOwnDifferencesWithFullPaths) {
    ExpanderSetup f;
    f.DiskDir("/docs/.ZevolanWorkingDirectory");  // not the top of the watch folder: an ordinary folder
    f.DiskFile("/docs/new", 100, 1);
    f.DiskFile("/docs/same", 100, 1);
    f.DiskFile("/other", 100, 1);
    f.DbDir("/docs");
    f.DbFile("/docs/same", 100, 1);
    f.DbFile("/docs/gone", 100, 1);
    f.DbFile("/elsewhere", 100, 1);
    f.Rescan("/docs", false);
    EXPECT_EQ(f.Drain().local, (Texts{"upload /docs/new", "remove /docs/gone", "upload dir /docs/.ZevolanWorkingDirectory"}));
}

// /docs is gone from disk but still in the database, so everything below it is removed, deepest
// first. /docs itself and /kept are not queued.
TEST(ExpanderRescan, SubtreeThatNoLongerExistsComparesAsEmpty) {
    ExpanderSetup f;
    f.DbDir("/docs");
    f.DbFile("/docs/a", 100, 1);
    f.DbDir("/docs/sub");
    f.DbFile("/docs/sub/b", 100, 1);
    f.DbFile("/kept", 100, 1);
    f.Rescan("/docs", false);
    // The folder's own removal is the detector's to report.
    EXPECT_EQ(f.Drain().local, (Texts{"remove /docs/sub/b", "remove dir /docs/sub", "remove /docs/a"}));
}

// A path that climbs above the watch folder with .. is rejected before any comparison, so /a in
// the database is not removed. The log quotes the path as it was given.
TEST(ExpanderRescan, RequestOutsideTheWatchFolderIsRefused) {
    LogCapture log;
    ExpanderSetup f;
    f.DbFile("/a", 100, 1);
    f.Rescan("/docs/../..", false);
    EXPECT_TRUE(f.Drain().local.empty());
    EXPECT_NE(log.text().find("ExpandEvent: invalid path '/docs/../..'"), std::string::npos);
}

// --- the watch folder itself ---------------------------------------------------------

struct FolderCase {
    // Used as the test name suffix, and printed by PrintTo.
    const char* name;
    // Changes what sits at the watch folder's path before the rescans run.
    void (*change)(const std::string& watch);
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class WatchFolderGone : public ::testing::TestWithParam<FolderCase> {};

// For each way the watch folder can vanish, a rescan of the whole folder and one of /d both queue
// nothing in either direction. The UI must receive -SYNC_ERR_FOLDER_MISSING, and the logged error
// must name the watch folder.
TEST_P(WatchFolderGone, AbandonsTheRescanAndReportsMinus17) {
    LogCapture log;
    ExpanderSetup f;
    f.DbFile("/a", 100, 1);
    f.DbDir("/d");
    GetParam().change(f.watch());
    f.Rescan("/", false);
    f.Rescan("/d", false);
    const ExpanderSetup::Queued queued = f.Drain();
    EXPECT_TRUE(queued.local.empty());
    EXPECT_TRUE(queued.server.empty());
    EXPECT_TRUE(Contains(f.setup.ui.Statuses(), -SYNC_ERR_FOLDER_MISSING));
    EXPECT_NE(log.text().find("[ERROR] expander("), std::string::npos);
    EXPECT_NE(log.text().find("rescan of '/' abandoned: the watch folder '" + f.watch()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchFolderGone,
    ::testing::Values(FolderCase{"missing", [](const std::string& watch) { ASSERT_EQ(rmdir(watch.c_str()), 0); }},
                      // An empty folder in its place, as an unmounted drive leaves its mount point.
                      FolderCase{"made_again",
                                 [](const std::string& watch) {
                                     // An empty folder now stands at the same path, and it must
                                     // not be compared as an emptied watch folder; that comparison
                                     // would turn /a into a removal.
                                     ASSERT_EQ(rename(watch.c_str(), (watch + ".old").c_str()), 0);
                                     ASSERT_EQ(mkdir(watch.c_str(), 0700), 0);
                                 }},
                      FolderCase{"a_file_now",
                                 [](const std::string& watch) {
                                     // rmdir can succeed because DbFile and DbDir wrote only to
                                     // the database, leaving the watch folder empty on disk.
                                     ASSERT_EQ(rmdir(watch.c_str()), 0);
                                     WriteFileText(watch, "x");
                                 }}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

// A start-up rescan run while the watch folder is away queues nothing. Once the folder returns, a
// plain rescan of /d brings the whole start-up comparison with it, so /new.txt is uploaded and
// /gone.txt is fetched back rather than removed.
TEST(ExpanderRescan, AnAbandonedStartupRescanJoinsTheNextRequestAndStillFetchesBack) {
    ExpanderSetup f;
    f.DbFile("/gone.txt", 100, 1);
    f.DiskFile("/new.txt", 100, 1);
    const std::string away = f.watch() + ".away";
    // The rename carries new.txt away with the folder, so nothing is left at the watch path.
    ASSERT_EQ(rename(f.watch().c_str(), away.c_str()), 0);
    f.Rescan("/", true);
    const ExpanderSetup::Queued abandoned = f.Drain();
    EXPECT_TRUE(abandoned.local.empty());
    EXPECT_TRUE(abandoned.server.empty());

    ASSERT_EQ(rename(away.c_str(), f.watch().c_str()), 0);
    // A plain request of a subtree, as the detector's after the folder's
    // return: it takes in the whole start-up rescan.
    f.Rescan("/d", false);
    const ExpanderSetup::Queued queued = f.Drain();
    EXPECT_EQ(queued.local, (Texts{"upload /new.txt"}));
    EXPECT_EQ(queued.server, (Texts{"download /gone.txt"}));
}

// --- what cannot be read, as a user who cannot -------------------------------------------

struct UnreadableCase {
    const char* name;
    // An empty string makes Local return the watch folder itself, so chmod locks the whole folder.
    const char* folder;  // made unreadable: relative to the watch folder, "" for the folder itself
    mode_t mode;
    Texts local;  // queued by a runtime rescan of the whole folder
    // Whether the UI must receive -SYNC_ERR_FOLDER_MISSING, written as "-17" in the child's
    // output.
    bool minus_17;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableParts : public ::testing::TestWithParam<UnreadableCase> {};

// The rescan runs without privileges so that the chmod modes really block access. Its output is
// the queued lines, plus "-17" when the missing-folder status was sent. The database's /locked/y,
// which could not be seen, must never become a removal.
TEST_P(UnreadableParts, AreNeverTakenForRemoved) {
    const UnreadableCase& c = GetParam();
    ExpanderSetup f;
    f.DiskDir("/locked");
    f.DiskFile("/locked/x", 100, 1);
    f.DiskFile("/new", 100, 1);
    f.DbDir("/locked");
    f.DbFile("/locked/x", 100, 1);
    f.DbFile("/locked/y", 100, 1);
    f.DbFile("/gone", 100, 1);
    OpenToOthers(f.setup.dir().path(), f.watch());
    const std::string target = f.Local(c.folder);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);

    // The child reports through text output, since its queue and UI state are not shared back.
    const UnprivilegedResult result = RunUnprivileged([&f] {
        f.Rescan("/", false);
        std::string out;
        for (const std::string& text : f.Drain().local) out += text + "\n";
        if (Contains(f.setup.ui.Statuses(), -SYNC_ERR_FOLDER_MISSING)) out += "-17\n";
        return out;
    });
    // The mode is restored before the first assertion, which would otherwise return early and
    // leave the folder locked.
    chmod(target.c_str(), 0755);
    ASSERT_EQ(result.exit_status, 0);
    std::string expected;
    for (const std::string& text : c.local) expected += text + "\n";
    if (c.minus_17) expected += "-17\n";
    EXPECT_EQ(result.output, expected);
}

// Mode 0 blocks listing /locked, and 0444 allows listing but not examining its entries. In both
// cases only /new and /gone are queued. With the watch folder itself at mode 0, nothing is queued
// and the missing-folder status is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableParts,
    ::testing::Values(
        UnreadableCase{"folder_that_cannot_be_opened", "/locked", 0, {"upload /new", "remove /gone"}, false},
        // Listed, but its entries cannot be examined.
        UnreadableCase{"folder_that_cannot_be_searched", "/locked", 0444, {"upload /new", "remove /gone"}, false},
        UnreadableCase{"watch_folder_that_cannot_be_opened", "", 0, {}, true}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

// --- names and kinds the daemon does not sync --------------------------------------------

TEST(ExpanderRescan, UnsupportedNamesAreReportedAndTheirTwinsKept) {
    // Names that are not valid UTF-8, hold a control byte, or are not in composed form are
    // reported and never queued. The database's composed twins are not removed even though no disk
    // entry has their exact name, and the uncomposed folder's inner file is not reported
    // separately.
    LogCapture log;
    ExpanderSetup f;
    const std::string decomposed_file = "/Cafe\xcc\x81";          // e + combining acute
    const std::string decomposed_dir = "/Re\xcc\x81sume\xcc\x81";
    f.DiskFile("/bad\xff", 100, 1);
    f.DiskFile("/tab\tname", 100, 1);
    f.DiskFile(decomposed_file, 100, 1);
    f.DiskDir(decomposed_dir);
    f.DiskFile(decomposed_dir + "/inner", 100, 1);
    // The server's copies under the composed names.
    f.DbFile("/Caf\xc3\xa9", 100, 1);
    f.DbDir("/R\xc3\xa9sum\xc3\xa9");
    f.DbFile("/R\xc3\xa9sum\xc3\xa9/inner", 100, 1);
    f.Rescan("/", false);

    const ExpanderSetup::Queued queued = f.Drain();
    // gtest evaluates front() for the message only when the check fails, that is, when the list is
    // not empty.
    EXPECT_TRUE(queued.local.empty()) << queued.local.front();
    std::vector<std::string> unsupported = f.NotSupported();
    std::sort(unsupported.begin(), unsupported.end());
    EXPECT_EQ(unsupported, (Texts{decomposed_file, decomposed_dir, "/bad\xff", "/tab\tname"}));
    const std::string text = log.text();
    // The log escapes these bytes as backslash-x sequences, so the search text holds a literal
    // backslash. The uncomposed name is logged as its raw bytes.
    EXPECT_NE(text.find("/bad\\xff' is not supported: its name is not valid UTF-8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/tab\\x09name' is not supported: its name holds a control byte\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/Cafe\xcc\x81' is not supported: its name is not in composed form\n"), std::string::npos);
}

// A rescan requested under the composed name finds only the uncomposed folder on disk. It reports
// that folder and removes neither /x nor /y below the composed name in the database.
TEST(ExpanderRescan, SubtreeUnderAnUncomposedNameIsLeftAlone) {
    ExpanderSetup f;
    f.DiskDir("/Cafe\xcc\x81");
    f.DiskFile("/Cafe\xcc\x81/x", 100, 1);
    f.DbDir("/Caf\xc3\xa9");
    f.DbFile("/Caf\xc3\xa9/x", 100, 1);
    f.DbFile("/Caf\xc3\xa9/y", 100, 1);
    f.Rescan("/Caf\xc3\xa9", false);  // the manager hands on the composed path
    EXPECT_TRUE(f.Drain().local.empty());
    EXPECT_EQ(f.NotSupported(), (Texts{"/Cafe\xcc\x81"}));
}

// Symlinks to a folder and to a file, a FIFO and a bound Unix socket are all left out, so only the
// regular file is uploaded.
TEST(ExpanderRescan, LinksAndSpecialFilesAreNeitherListedNorFollowed) {
    ExpanderSetup f;
    TestDir outside;
    WriteFileText(outside / "secret", "s");
    ASSERT_EQ(symlink(outside.path().c_str(), f.Local("/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside / "secret").c_str(), f.Local("/filelink").c_str()), 0);
    ASSERT_EQ(mkfifo(f.Local("/pipe").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", f.Local("/sock").c_str());
    // Binding creates the socket's file in the watch folder, and closing the descriptor leaves
    // that file in place.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(sock);
    f.DiskFile("/plain", 100, 1);
    f.Rescan("/", false);
    EXPECT_EQ(f.Drain().local, (Texts{"upload /plain"}));
}

// Rescan runs synchronously here and finds the stop flag already raised while listing. It queues
// neither the upload of /new nor the removal of /gone, and logs the stop at debug level 6.
TEST(ExpanderRescan, StopRequestEndsTheListingWithoutComparing) {
    LogCapture log("expander_debug=6");
    ExpanderSetup f;
    f.DiskFile("/new", 100, 1);
    f.DbFile("/gone", 100, 1);
    f.expander().Stop();  // the task never ran: only the flag is raised
    f.Rescan("/", false);
    EXPECT_TRUE(f.Drain().local.empty());
    EXPECT_NE(log.text().find("BuildLocalFileList: user stopped\n"), std::string::npos);
}

}  // namespace
