// Expansion of a directory moved into the watch folder, and the expander as
// the running task that serves the manager's expand requests.
#include "ExpanderSetup.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// Expanding /in must give the directory's own add first, stamped with the mtime read by stat just
// before the expansion, then one add per entry carrying the time DiskFile gave it. Only the
// entries after the first are sorted, because their order follows the directory listing.
TEST(ExpanderExpand, DirectoryComesFirstWithEachEntryAndItsTime) {
    ExpanderSetup f;
    f.DiskDir("/in");
    f.DiskFile("/in/one", 1700000001, 1);
    f.DiskFile("/in/two", 1700000002, 2);
    struct stat st;
    ASSERT_EQ(stat(f.Local("/in").c_str(), &st), 0);
    f.Expand("/in");
    Texts local = f.Drain().local;
    ASSERT_EQ(local.size(), 3u);
    EXPECT_EQ(local[0], "add dir /in " + std::to_string(st.st_mtime));
    std::sort(local.begin() + 1, local.end());  // the disk's own order
    EXPECT_EQ(local[1], "add /in/one 1700000001");
    EXPECT_EQ(local[2], "add /in/two 1700000002");
}

// The exact sequence is not fixed, only that each parent line comes earlier than each of its
// children. That is seven lines in all: /in, /in/a, /in/a/b, /in/c and the three files.
TEST(ExpanderExpand, EveryDirectoryPrecedesItsContents) {
    ExpanderSetup f;
    f.DiskDir("/in/a/b");
    f.DiskDir("/in/c");
    f.DiskFile("/in/a/b/deep", 1, 1);
    f.DiskFile("/in/a/x", 1, 1);
    f.DiskFile("/in/c/y", 1, 1);
    f.Expand("/in");
    const Texts local = f.Drain().local;
    ASSERT_EQ(local.size(), 7u);
    // The path is matched with a space on each side, so " /in " does not match a line for /in/a. A
    // path with no line maps to local.size(), past every real index.
    auto position = [&local](const std::string& path) {
        for (size_t i = 0; i < local.size(); ++i) {
            if (local[i].find(" " + path + " ") != std::string::npos) return i;
        }
        return local.size();
    };
    const std::pair<const char*, const char*> before[] = {
        {"/in", "/in/a"}, {"/in", "/in/c"}, {"/in/a", "/in/a/b"}, {"/in/a", "/in/a/x"},
        {"/in/a/b", "/in/a/b/deep"}, {"/in/c", "/in/c/y"},
    };
    for (const auto& [parent, child] : before) {
        EXPECT_LT(position(parent), position(child)) << parent << " before " << child;
    }
}

// A symlink inside the expanded folder gets a single add carrying the time lstat reports for the
// link itself, and nothing from its target is listed. That makes two lines in all: /in and the
// link.
TEST(ExpanderExpand, LinksAreReportedAsEntriesButNeverFollowed) {
    ExpanderSetup f;
    TestDir outside;
    WriteFileText(outside / "secret", "s");
    f.DiskDir("/in");
    ASSERT_EQ(symlink(outside.path().c_str(), f.Local("/in/link").c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(f.Local("/in/link").c_str(), &st), 0);
    f.Expand("/in");
    const Texts local = f.Drain().local;
    ASSERT_EQ(local.size(), 2u);
    // The worker refuses to upload it (not a regular file) and marks it.
    EXPECT_EQ(local[1], "add /in/link " + std::to_string(st.st_mtime));
}

// /away leads through a symlink to a folder outside the watch folder, so neither an expand nor a
// rescan of /away/in may queue anything.
TEST(ExpanderExpand, ADirectoryReachedThroughALinkIsNotExpanded) {
    ExpanderSetup f;
    TestDir outside;
    ASSERT_EQ(mkdir((outside / "in").c_str(), 0755), 0);
    WriteFileText(outside / "in/secret", "s");
    ASSERT_EQ(symlink(outside.path().c_str(), f.Local("/away").c_str()), 0);
    f.Expand("/away/in");
    f.Rescan("/away/in", false);
    EXPECT_TRUE(f.Drain().local.empty());
}

// A folder whose name is not valid UTF-8 is reported through NotSupported, and its inner file
// never appears. After sorting, "add /in/ok 1" comes first because '/' sorts before 'd' in "add
// dir".
TEST(ExpanderExpand, UnsupportedNamesAreMarkedAndNotDescended) {
    ExpanderSetup f;
    f.DiskDir("/in/bad\xfe");
    f.DiskFile("/in/bad\xfe/inner", 1, 1);
    f.DiskFile("/in/ok", 1, 1);
    f.Expand("/in");
    Texts local = f.Drain().local;
    std::sort(local.begin(), local.end());
    // The second expected element is local[1] itself, so this checks the count and the first line.
    // The next check pins the folder's line by its prefix, since its time comes from the disk.
    EXPECT_EQ(local, (Texts{"add /in/ok 1", local[1]}));
    EXPECT_EQ(local[1].rfind("add dir /in ", 0), 0u);
    EXPECT_EQ(f.NotSupported(), (Texts{"/in/bad\xfe"}));
}

// A path that never existed queues nothing. The log must name its full local path and say that
// expansion goes on.
TEST(ExpanderExpand, VanishedDirectoryIsLoggedAndSkipped) {
    LogCapture log;
    ExpanderSetup f;
    f.Expand("/never-there");
    EXPECT_TRUE(f.Drain().local.empty());
    EXPECT_NE(log.text().find("PushEventCallback: non-existing path: " + f.Local("/never-there") +
                              ", but continue expanding ...\n"),
              std::string::npos);
}

// --- the task ------------------------------------------------------------------------------

constexpr int kWaitMs = 10000;
constexpr int kPollMs = 10;

// Polls every kPollMs until kWaitMs has passed, then checks once more so a condition met during
// the last sleep still counts. With 10000 and 10, that is up to 1000 polls plus the final check.
template <typename Condition>
bool WaitFor(Condition condition) {
    for (int waited = 0; waited < kWaitMs; waited += kPollMs) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return condition();
}

// The expander runs as a task and is fed through the manager's local event queue, as the detector
// feeds it. The log must show both "> up" and "> down" once Stop returns.
TEST(ExpanderTask, ServesRequestsPushedToTheManagerUntilStopped) {
    LogCapture log("expander_debug=7");
    ExpanderSetup f;
    f.DiskDir("/in");
    f.DiskFile("/in/one", 1, 1);
    f.DbFile("/gone", 1, 1);
    ASSERT_EQ(f.expander().Run(), 0);
    // As the detector pushes them: expand requests go to the expander's queue.
    Event expand = ExpandRequest("/in", false);
    Event rescan = ExpandRequest("/", true);
    ASSERT_EQ(f.setup.manager().PushLocalEvent(expand), 0);
    ASSERT_EQ(f.setup.manager().PushLocalEvent(rescan), 0);
    // The rescan's removal is the last event of the two requests.
    EXPECT_TRUE(WaitFor([&f] { return f.setup.store.Rows().count(f.Local("/gone")) == 1; }));
    EXPECT_EQ(f.expander().Stop(), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("> up\n"), std::string::npos);
    EXPECT_NE(text.find("> down\n"), std::string::npos);

    // The rescan's uploads of the expanded entries replaced their queued
    // adds in place.
    EXPECT_EQ(f.Drain().local, (Texts{"upload dir /in", "upload /in/one", "remove /gone"}));
}

}  // namespace
