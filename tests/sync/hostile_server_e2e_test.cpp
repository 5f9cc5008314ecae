// A server that lies: paths that climb out of the watch folder or into the
// working directory, names that only look like local ones, sizes and ids
// its data does not have, and every response code in every exchange. The
// daemon runs on, touches nothing outside the watch folder (a sentinel
// folder beside it is compared before and after), never leaves a partial
// file at a final path, and keeps syncing the entries that are sound.
#include "ErrorCodes.h"
#include "HostileRun.h"
#include "TestDir.h"
#include "XattrTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

// An entry of the share and the path the server names it by in its answers
// (in the fault rules' notation: %XX is a byte, "" the empty path).
struct Disguise {
    const char* real;
    const char* sent;
};

// What the server may call an entry; none of it is a place in the watch
// folder the daemon may write or remove. "/link" is a local link to the
// sentinel folder.
const Disguise kAddDisguises[] = {
    {"/a-parent.txt", "/../a-parent.txt"},
    {"/a-sentinel.txt", "/../sentinel/victim.txt"},
    {"/a-climb.txt", "/sub/../../sentinel/sub/deep.txt"},
    {"/a-root.txt", "/"},
    {"/a-empty.txt", "\"\""},
    {"/a-double.txt", "//a-double.txt"},
    {"/a-trailing.txt", "/a-trailing.txt/"},
    {"/a-dot.txt", "/./a-dot.txt"},
    {"/a-dot-end.txt", "/sub/."},
    {"/a-relative.txt", "a-relative.txt"},
    {"/a-control.txt", "/a%0Acontrol.txt"},
    {"/a-nul.txt", "/a%00nul.txt"},
    {"/a-working.txt", "/.ZevolanWorkingDirectory/a-working.txt"},
    {"/a-working-dir.txt", "/.ZevolanWorkingDirectory"},
    {"/a-decomposed.txt", "/cafe%CC%81.txt"},
    {"/a-link.txt", "/link/victim.txt"},
    {"/a-link-climb.txt", "/link/../a-link-climb.txt"},
};

const Disguise kRemoveDisguises[] = {
    {"/r-root.txt", "/"},
    {"/r-empty.txt", "\"\""},
    {"/r-parent.txt", "/.."},
    {"/r-sentinel.txt", "/../sentinel"},
    {"/r-victim.txt", "/../sentinel/victim.txt"},
    {"/r-self.txt", "/keep.txt/.."},
    {"/r-dot.txt", "/."},
    {"/r-double.txt", "//"},
    {"/r-working.txt", "/.ZevolanWorkingDirectory"},
    {"/r-link.txt", "/link/victim.txt"},
    {"/r-link-sub.txt", "/link/sub"},
    {"/r-decomposed.txt", "/cafe%CC%81.txt"},
};

// The composed name a decomposed disguise imitates.
constexpr const char* kComposedName = "/caf\xc3\xa9.txt";

SyncFixture::Options StartingLater() {
    SyncFixture::Options options;
    options.start_daemon = false;
    return options;
}

template <size_t N>
std::string AlwaysDisguised(const Disguise (&disguises)[N]) {
    std::string rules;
    for (const Disguise& d : disguises) rules += std::string("pull path-as ") + d.real + " " + d.sent + " always\n";
    return rules;
}

template <size_t N>
std::set<std::string> RealPaths(const Disguise (&disguises)[N]) {
    std::set<std::string> paths;
    for (const Disguise& d : disguises) paths.insert(d.real);
    return paths;
}

void LinkToSentinel(HostileRun& run) { fs::create_symlink(run.Sentinel(), run.sync().Local("/link")); }

bool UnderLink(const std::string& path) { return path == "/link" || path.rfind("/link/", 0) == 0; }

TEST(HostileServer, AddsUnderPathsOutsideTheFolderAreRefusedAndTheRestSyncs) {
    HostileRun run(StartingLater());
    SyncFixture& sync = run.sync();
    LinkToSentinel(run);
    run.Put(kComposedName, "composed");
    for (const Disguise& d : kAddDisguises) run.Put(d.real, "disguised");
    run.Put("/well/one.txt", "well");
    const uint64_t last = run.Put("/well/two.txt", "well");
    sync.server().SetFaults(AlwaysDisguised(kAddDisguises));
    sync.StartDaemon();

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(run.IntactWhenIdle()) << sync.Log();
    EXPECT_EQ(sync.StoredSyncId(), last);
    EXPECT_EQ(sync.ReadLocal("/well/two.txt"), run.VersionOf("/well/two.txt", "well"));
    EXPECT_EQ(sync.ReadLocal(kComposedName), run.VersionOf(kComposedName, "composed"));
    for (const Disguise& d : kAddDisguises) EXPECT_FALSE(sync.ExistsLocal(d.real)) << d.sent;
    // A path cut at its zero byte would name another entry.
    EXPECT_TRUE(sync.server().Requests("SCMD_EVT_SEND", "/a").empty());
    const std::set<std::string> refused = RealPaths(kAddDisguises);
    EXPECT_TRUE(sync.TreesMatch([](const std::string& path) { return UnderLink(path) || InFixtureConflictCopy(path); },
                                [&](const std::string& path) { return refused.count(path) > 0; }));

    // The daemon still takes sound changes after all that.
    sync.server().SetFaults("");
    run.Put("/well/three.txt", "after");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/well/three.txt"), run.VersionOf("/well/three.txt", "after"));
    EXPECT_TRUE(run.IntactWhenIdle());
}

TEST(HostileServer, RemovalsUnderPathsOutsideTheFolderRemoveNothing) {
    HostileRun run;
    SyncFixture& sync = run.sync();
    run.Put(kComposedName, "composed");
    run.Put("/keep.txt", "kept");
    run.Put("/gone.txt", "gone");
    for (const Disguise& d : kRemoveDisguises) run.Put(d.real, "disguised");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    LinkToSentinel(run);

    sync.server().SetFaults(AlwaysDisguised(kRemoveDisguises));
    for (const Disguise& d : kRemoveDisguises) sync.RemoveShare(d.real);
    const uint64_t last = sync.RemoveShare("/gone.txt");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_TRUE(run.IntactWhenIdle()) << sync.Log();
    EXPECT_EQ(sync.StoredSyncId(), last);
    EXPECT_FALSE(sync.ExistsLocal("/gone.txt"));
    EXPECT_EQ(sync.ReadLocal("/keep.txt"), run.VersionOf("/keep.txt", "kept"));
    EXPECT_EQ(sync.ReadLocal(kComposedName), run.VersionOf(kComposedName, "composed"));
    EXPECT_TRUE(fs::is_symlink(sync.Local("/link")));
    // The server never named these: they stay until it does.
    for (const Disguise& d : kRemoveDisguises) EXPECT_TRUE(sync.ExistsLocal(d.real)) << d.sent;
    const std::set<std::string> kept = RealPaths(kRemoveDisguises);
    EXPECT_TRUE(sync.TreesMatch([&](const std::string& path) { return kept.count(path) > 0 || UnderLink(path); }));
}

// One lie about one download. "{}" in a rule stands for the case's path.
struct SizeLie {
    const char* name;
    const char* rule;
    // Told about an edit of a synced file, so that the server sends a delta.
    bool delta;
};

const SizeLie kSizeLies[] = {
    {"more events than sent", "pull event-count 1000000 x2", false},
    {"the most events a count holds", "pull event-count 4294967295 x2", false},
    {"a payload far beyond its blocks", "download payload-size 100000000000 x2", false},
    {"a payload short of its blocks", "download payload-size 10 x2", false},
    {"content smaller than sent", "download content-size 10 x2", false},
    {"content larger than sent", "download content-size 1000000 x2", false},
    {"content larger than any disk", "download content-size 18446744073709551615 x2", false},
    {"a checksum the content lacks", "download bad-checksum x2", false},
    {"an answer for another entry", "download path-as {} /other.txt x2", false},
    {"an answer for the sentinel", "download path-as {} /../sentinel/victim.txt x2", false},
    {"a connection cut in the content", "download close-after 3000 x2", false},
    {"a delta past the announced size", "download content-size 1000 x2", true},
    {"a delta short of the announced size", "download content-size 100000000 x2", true},
    {"a delta payload beyond its blocks", "download payload-size 100000000000 x2", true},
    {"a delta with a checksum it lacks", "download bad-checksum x2", true},
};

std::string Replace(std::string text, const std::string& path) {
    for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + path.size()))
        text.replace(at, 2, path);
    return text;
}

TEST(HostileServer, SizesAndIdsBeyondTheDataNeverLeaveAPartialFile) {
    HostileRun run;
    SyncFixture& sync = run.sync();
    run.Put("/delta.bin", "basis");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    int round = 0;
    for (const SizeLie& lie : kSizeLies) {
        SCOPED_TRACE(lie.name);
        const std::string path = lie.delta ? "/delta.bin" : "/size-" + std::to_string(round) + ".bin";
        const std::string tag = "round " + std::to_string(round++);
        const size_t asked_before = sync.server().Requests("SCMD_EVT_SEND", path).size();
        sync.server().SetFaults(Replace(lie.rule, path));
        run.Put(path, tag);
        ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
        EXPECT_TRUE(run.IntactWhenIdle()) << sync.Log();
        EXPECT_EQ(sync.ReadLocal(path), run.VersionOf(path, tag));
        // A lying download answer was told and asked again; the first was a
        // delta where the case asks for one.
        const auto asked = sync.server().Requests("SCMD_EVT_SEND", path);
        const bool lying_download = std::string(lie.rule).rfind("download", 0) == 0;
        ASSERT_GT(asked.size(), asked_before + (lying_download ? 1 : 0));
        EXPECT_EQ(asked[asked_before][5], lie.delta ? "1" : "0");
    }
    EXPECT_TRUE(sync.TreesMatch());
}

// One lie about the attribute payload of a download ("{}": the case's path).
struct AttributeLie {
    const char* name;
    const char* rules;
    // The error the daemon shows for it; 0: none in particular.
    int shown;
};

const AttributeLie kAttributeLies[] = {
    {"attributes announced smaller than sent", "download attr-size 3 x2 at {}\n", 0},
    {"attributes announced larger than sent", "download attr-size 100000 x2 at {}\n", 0},
    // Larger than any free space, and still far from overflowing a sum.
    {"attributes larger than the free space",
     "download attr-size 4611686018427387904 x2 at {}\ndownload attr-payload-size 4611686018427387904 x2 at {}\n",
     -SYNC_ERR_DISK_FULL},
};

// The attribute payload is admitted as content is: its head must match the
// size announced for it and fit the free space, or nothing of it is stored
// and the download is asked again.
TEST(HostileServer, AttributePayloadsAreAdmittedAsContentIs) {
    SyncFixture first(StartingLater());
    SKIP_WITHOUT_USER_XATTRS(first.watch());
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(kAttributeLies); ++i) {
        paths.push_back("/tagged-" + std::to_string(i) + ".txt");
        first.WriteLocal(paths.back(), "tagged\n");
        ASSERT_TRUE(SetRawXattr(first.Local(paths.back()), "user.colour", "blue"));
    }
    first.StartDaemon();
    ASSERT_TRUE(first.WaitUntil([&] {
        return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return fs::exists(first.ShareFile(p)); });
    })) << first.Log();
    ASSERT_TRUE(first.WaitIdle()) << first.Log();
    ASSERT_EQ(first.StopDaemon(), 0);

    std::string rules;
    for (size_t i = 0; i < std::size(kAttributeLies); ++i) rules += Replace(kAttributeLies[i].rules, paths[i]);
    first.server().SetFaults(rules);
    SyncFixture::Options options = StartingLater();
    options.share_of = &first;
    SyncFixture second(options);
    second.StartDaemon();
    ASSERT_TRUE(second.WaitUntil([&] {
        return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return second.ExistsLocal(p); });
    })) << second.Log();
    ASSERT_TRUE(second.WaitIdle()) << second.Log();

    const std::vector<int> errors = second.ui().Errors();
    for (size_t i = 0; i < std::size(kAttributeLies); ++i) {
        const AttributeLie& lie = kAttributeLies[i];
        SCOPED_TRACE(lie.name);
        EXPECT_EQ(second.ReadLocal(paths[i]), "tagged\n");
        EXPECT_EQ(UserXattrs(second.Local(paths[i])), (std::map<std::string, std::string>{{"user.colour", "blue"}}));
        // Both lying answers were refused, the third taken.
        EXPECT_GE(second.Requests("SCMD_EVT_SEND", paths[i]).size(), 3u) << second.Log();
        if (lie.shown != 0) {
            EXPECT_NE(std::find(errors.begin(), errors.end(), lie.shown), errors.end());
        }
    }
    EXPECT_TRUE(second.WorkingDirectoryLeftovers().empty());
    EXPECT_TRUE(second.TreesMatch());
}

// A server response code and the error the daemon shows for it, by who
// met it. 0: nothing is shown.
struct CodeRow {
    int code;
    int syncer_shows;
    int worker_shows;
};

const CodeRow kCodes[] = {
    {0, 0, 0},
    {2, 0, 0},
    {3, 0, 0},
    {4, 0, 0},
    {5, 0, 0},
    {6, -SYNC_ERR_AUTH, -SYNC_ERR_AUTH},
    {7, -SYNC_ERR_AUTH, -SYNC_ERR_AUTH},
    {8, 0, 0},
    {9, 0, 0},
    {10, -SYNC_ERR_VERSION, -SYNC_ERR_VERSION},
    {11, 0, 0},
    {12, -SYNC_ERR_AUTH, -SYNC_ERR_AUTH},
    {13, -SYNC_ERR_DISABLED, -SYNC_ERR_DISABLED},
    {14, 0, -SYNC_ERR_QUOTA},
    {15, 0, -SYNC_ERR_DISK_FULL},
    {16, 0, 0},
    {17, 0, 0},
    {18, -SYNC_ERR_VERSION, -SYNC_ERR_VERSION},
    {19, -SYNC_ERR_AUTH, -SYNC_ERR_AUTH},
    {20, -SYNC_ERR_AUTH, -SYNC_ERR_AUTH},
    {21, -SYNC_ERR_DISABLED, -SYNC_ERR_DISABLED},
    {22, -SYNC_ERR_DISABLED, -SYNC_ERR_DISABLED},
    {23, 0, 0},
    {255, 0, 0},
};

struct Exchange {
    const char* command;
    // The syncer's exchange (else a worker's).
    bool syncer;
    // Rules that bring the exchange about: a channel is requested only for
    // a connection that has none, so the pull's is cut first.
    const char* before;
};

class EveryResponseCode : public testing::TestWithParam<Exchange> {};

// Each refusal is met once: the daemon shows what its table says, waits,
// asks again and carries on, and the entry arrives whole.
TEST_P(EveryResponseCode, IsShownByTheTableAndOutlived) {
    const Exchange exchange = GetParam();
    // One exchange at a time, as the rules assume: no look-ahead pull and
    // one worker keep a single connection alive, so the channel requested
    // after the pull's is cut is the syncer's, not a worker's.
    SyncFixture::Options options;
    options.conf = "worker_count=1\nmax_pull_events=1\n";
    HostileRun run(options);
    SyncFixture& sync = run.sync();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    std::set<int> expected;
    for (const CodeRow& row : kCodes) {
        SCOPED_TRACE(row.code);
        const std::string path = "/code-" + std::to_string(row.code) + ".txt";
        const int shows = exchange.syncer ? row.syncer_shows : row.worker_shows;
        if (shows != 0) expected.insert(shows);
        sync.server().SetFaults(std::string(exchange.before) + exchange.command + " respond " +
                                std::to_string(row.code) + "\n");
        run.Put(path, "coded");
        ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
        EXPECT_TRUE(run.IntactWhenIdle()) << sync.Log();
    }
    std::set<int> shown;
    for (int error : sync.ui().Errors())
        if (error != 0 && error != -SYNC_ERR_IO) shown.insert(error);
    EXPECT_EQ(shown, expected);
    // The server's "no such entry" and "nothing to do" end a download
    // without content; the next change of the entry brings it.
    EXPECT_TRUE(sync.TreesMatch(nullptr, [&](const std::string& path) {
        return !exchange.syncer && (path == "/code-11.txt" || path == "/code-16.txt");
    }));
}

INSTANTIATE_TEST_SUITE_P(Exchanges, EveryResponseCode,
                         testing::Values(Exchange{"pull", true, ""},
                                         Exchange{"connect", true, "pull close-after 0\n"},
                                         Exchange{"download", false, ""}),
                         [](const testing::TestParamInfo<Exchange>& info) { return info.param.command; });

}  // namespace
