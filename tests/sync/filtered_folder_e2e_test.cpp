// A folder the server removes, or replaces by a file, while it holds
// entries the filter keeps local: what matches its record goes, what the
// user changed is kept as an uploaded conflict copy, and what the filter
// keeps local stays on this computer without anything coming back to the
// share under any name.
#include "SyncFixture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The demo filter, with a folder name and a file name kept local too.
const char kFilter[] =
    "[Version]\nmajor = 1\nminor = 1\n"
    "[File]\nblack_ext = \"tmp\"\nblack_name = \"Thumbs.db\"\n"
    "[Directory]\nblack_name = \".git\"\n";

bool Filtered(const std::string& path) {
    return path.find("/.git") != std::string::npos || path.find(".tmp") != std::string::npos ||
           path.find("Thumbs.db") != std::string::npos;
}

struct Case {
    const char* name;
    // The server replaces /dir by a file instead of removing it.
    bool replaced_by_file;
    // /dir/edited.txt is changed locally before the server acts.
    bool with_local_edit;
    // Live detection sees the daemon's own moves of the folder.
    bool live = false;
};

class FilteredFolderE2E : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(, FilteredFolderE2E,
                         testing::Values(Case{"Removed", false, false}, Case{"ReplacedByAFile", true, false},
                                         Case{"RemovedWithALocalEdit", false, true},
                                         Case{"ReplacedWithALocalEdit", true, true},
                                         Case{"RemovedWatched", false, false, true},
                                         Case{"ReplacedWatched", true, false, true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_P(FilteredFolderE2E, WhatTheFilterKeepsStaysLocalAndNothingSyncedComesBack) {
    const Case& c = GetParam();
    SyncFixture::Options options;
    options.start_daemon = false;
    options.watch_events = c.live;
    SyncFixture sync(options);
    WriteFileText(sync.layout().filter(), kFilter);
    sync.PutShare("/dir/a.txt", "synced a\n");
    sync.PutShare("/dir/sub/b.txt", "synced b\n");
    sync.PutShare("/dir/edited.txt", "synced version\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    if (c.live) {
        ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();
    }
    sync.WriteLocal("/dir/notes.tmp", "scratch\n");
    sync.WriteLocal("/dir/sub/Thumbs.db", "thumbs\n");
    sync.WriteLocal("/dir/.git/config", "[core]\n");
    // Without live detection the edit is not synced when the server acts.
    if (c.with_local_edit) sync.WriteLocal("/dir/edited.txt", "edited here, longer\n");

    if (c.live) {
        ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    }
    sync.RemoveShare("/dir");
    if (c.replaced_by_file) sync.PutShare("/dir", "now a file\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    // A later rescan must not bring anything back either.
    sync.RestartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    const std::vector<std::string> copies = sync.ConflictCopies();
    // Where the local-only entries are kept: in place after a removal,
    // else in the one conflict copy.
    std::string kept = "/dir";
    // The edit itself may be kept aside first (the server's removals of
    // the folder and of its files are taken in any order), inside the
    // folder's copy.
    std::string edit = "/dir/edited.txt";
    if (c.replaced_by_file || c.with_local_edit) {
        const size_t most = c.with_local_edit ? 2 : 1;
        ASSERT_TRUE(!copies.empty() && copies.size() <= most) << copies.size() << "\n" << sync.Log();
        kept = copies[0];
        edit = copies.size() == 2 ? copies[1] : kept + "/edited.txt";
    } else {
        EXPECT_TRUE(copies.empty()) << sync.Log();
    }
    EXPECT_EQ(sync.ReadLocal(kept + "/notes.tmp"), "scratch\n");
    EXPECT_EQ(sync.ReadLocal(kept + "/sub/Thumbs.db"), "thumbs\n");
    EXPECT_EQ(sync.ReadLocal(kept + "/.git/config"), "[core]\n");
    // The synced files went; only the edit is kept.
    EXPECT_FALSE(sync.ExistsLocal(kept + "/a.txt"));
    EXPECT_FALSE(sync.ExistsLocal(kept + "/sub/b.txt"));
    if (c.with_local_edit) {
        EXPECT_EQ(edit.rfind(kept + "/", 0), 0u) << edit;
        EXPECT_EQ(sync.ReadLocal(edit), "edited here, longer\n");
    } else {
        EXPECT_FALSE(sync.ExistsLocal(kept + "/edited.txt"));
    }
    if (c.replaced_by_file) {
        EXPECT_EQ(sync.ReadLocal("/dir"), "now a file\n");
    }

    // The share holds exactly the rest: the server's file, the edit under
    // the conflict copy's name, and no folder holding only local entries.
    const auto local_only = [&](const std::string& path) {
        if (Filtered(path)) return true;
        // A folder left holding only filtered entries is not synced.
        return path == kept + "/sub" || (!c.with_local_edit && path == kept);
    };
    EXPECT_TRUE(sync.WaitTreesMatch(local_only)) << sync.Log();
    if (!c.with_local_edit) {
        EXPECT_TRUE(sync.Requests("SCMD_EVT_RECV_2", kept).empty()) << sync.Log();
    }
}

}  // namespace
