// Local changes reaching the share, seen from outside: the test server and
// the daemon as processes, the watch folder changed on disk (before a start,
// while stopped, or while running with the event daemon), the result read
// from the share, the server's request log and the daemon's databases.
#include "Event.h"
#include "RandomBytes.h"
#include "SyncFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <ostream>

namespace {

constexpr const char* kUpload = "SCMD_EVT_RECV_2";
constexpr const char* kRemove = "SCMD_EVT_REMOVE";
constexpr const char* kPull = "SCMD_EVT_PULL";
constexpr const char* kDownload = "SCMD_EVT_SEND";

// The protocol generations a user may configure, and the command each
// uploads with (the other one must never appear).
struct Generation {
    const char* name;
    const char* conf;
    const char* upload;
    const char* foreign_upload;
    // The prefix of the worker's log lines.
    const char* worker_unit;
};

void PrintTo(const Generation& generation, std::ostream* out) { *out << generation.name; }
const Generation kGenerations[] = {
    {"Protocol4", "proto_version=40\n", "SCMD_EVT_RECV_2", "SCMD_EVT_RECV", "] worker-v4("},
    {"Protocol3", "proto_version=3\n", "SCMD_EVT_RECV", "SCMD_EVT_RECV_2", "] worker-v3("},
};
// Request log fields.
constexpr size_t kResponseField = 3;
constexpr size_t kDeltaField = 5;
constexpr size_t kBytesField = 6;

SyncFixture::Options Stopped() {
    SyncFixture::Options options;
    options.start_daemon = false;
    return options;
}

SyncFixture::Options Watching() {
    SyncFixture::Options options;
    options.watch_events = true;
    return options;
}

// The last upload of |path| the server answered with success.
std::vector<std::string> LastUpload(const SyncFixture& sync, const std::string& path,
                                    const char* command = kUpload) {
    const auto uploads = sync.Requests(command, path);
    for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
        if ((*it)[kResponseField] == "1") return *it;
    }
    return {};
}

// Waits until |path| was uploaded, then until the daemon is idle: right
// after a start the daemon may look idle before its rescan found anything.
testing::AssertionResult UploadedAndIdle(const SyncFixture& sync, const std::string& path,
                                         const char* command = kUpload) {
    if (!SyncFixture::WaitUntil([&] { return !LastUpload(sync, path, command).empty(); })) {
        return testing::AssertionFailure() << path << " was never uploaded:\n" << sync.Log();
    }
    return sync.WaitIdle();
}

// The same user-visible sync under each protocol generation.
class UploadE2EByGeneration : public testing::TestWithParam<Generation> {
protected:
    static SyncFixture::Options Configured(SyncFixture::Options options) {
        options.conf += GetParam().conf;
        return options;
    }
    static const char* Upload() { return GetParam().upload; }
};

INSTANTIATE_TEST_SUITE_P(, UploadE2EByGeneration, testing::ValuesIn(kGenerations),
                         [](const testing::TestParamInfo<Generation>& info) { return std::string(info.param.name); });

TEST_P(UploadE2EByGeneration, AFolderFilledBeforeTheFirstStartIsUploadedWhole) {
    SyncFixture sync(Configured(Stopped()));
    const struct {
        std::string path;
        std::string content;
    } files[] = {
        {"/empty", ""},
        {"/blocks/exactly-one-block.bin", RandomBytes(2048, 1)},
        {"/blocks/deeper/one-byte-more.bin", RandomBytes(2049, 2)},
        {"/big/three-mib.bin", RandomBytes(3 << 20, 3)},
        {"/caf\xc3\xa9/na\xc3\xafve r\xc3\xa9sum\xc3\xa9.txt", "accents in composed form\n"},
        {"/with blanks/a file name.txt", "blanks\n"},
    };
    uint32_t mtime = kFixtureMtime;
    for (const auto& file : files) sync.WriteLocal(file.path, file.content, mtime += 3600);
    sync.MkdirLocal("/nested/empty/folder");

    sync.StartDaemon();
    for (const auto& file : files) ASSERT_TRUE(UploadedAndIdle(sync, file.path, Upload()));
    EXPECT_TRUE(sync.TreesMatch()) << sync.Log();
    for (const auto& file : files) {
        const auto upload = LastUpload(sync, file.path, Upload());
        ASSERT_EQ(upload.size(), 7u) << file.path;
        // Whole content: the payload is the file itself.
        if (!file.content.empty()) {
            EXPECT_EQ(upload[kDeltaField], "0") << file.path;
            EXPECT_EQ(upload[kBytesField], std::to_string(file.content.size())) << file.path;
        }
    }
    EXPECT_FALSE(LastUpload(sync, "/nested/empty/folder", Upload()).empty());
    for (const std::string& row : sync.FileStatusRows()) EXPECT_EQ(row.substr(row.rfind('=')), "=1") << row;
}

TEST_P(UploadE2EByGeneration, AFileEditedWhileStoppedGoesAsADelta) {
    SyncFixture sync(Configured(SyncFixture::Options()));
    std::string content = RandomBytes(4 << 20, 7);
    sync.WriteLocal("/large.bin", content);
    sync.RestartDaemon();
    ASSERT_TRUE(UploadedAndIdle(sync, "/large.bin", Upload()));
    ASSERT_EQ(LastUpload(sync, "/large.bin", Upload())[kDeltaField], "0");
    const size_t uploads = sync.Requests(Upload(), "/large.bin").size();

    sync.StopDaemon();
    content.replace(content.size() / 2, 13, "a small edit!");
    sync.WriteLocal("/large.bin", content, kFixtureMtime + 60);
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitUntil([&] { return sync.Requests(Upload(), "/large.bin").size() > uploads; })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    const auto upload = LastUpload(sync, "/large.bin", Upload());
    ASSERT_EQ(upload.size(), 7u);
    EXPECT_EQ(upload[kDeltaField], "1");
    EXPECT_LT(std::stoull(upload[kBytesField]), content.size() / 50) << "the delta is not much smaller";
}

// The signature kept for a file that arrived whole is the file's own: a
// later local edit goes up as a small delta the server can apply.
TEST(UploadE2E, AnEditOfADownloadedFileGoesAsADelta) {
    SyncFixture sync;
    std::string content = RandomBytes((3 << 20) + 777, 11);
    sync.PutShare("/downloaded.bin", content);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    ASSERT_EQ(sync.ReadLocal("/downloaded.bin"), content);

    sync.StopDaemon();
    content.replace(content.size() / 3, 13, "a small edit!");
    sync.WriteLocal("/downloaded.bin", content, kFixtureMtime + 60);
    sync.StartDaemon();
    ASSERT_TRUE(UploadedAndIdle(sync, "/downloaded.bin")) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    const auto upload = LastUpload(sync, "/downloaded.bin");
    ASSERT_EQ(upload.size(), 7u);
    EXPECT_EQ(upload[kDeltaField], "1");
    EXPECT_LT(std::stoull(upload[kBytesField]), content.size() / 50) << "the delta is not much smaller";
}

// The edit keeps the size and, set back by hand, the time: only the
// content tells. The recorded time lies ahead of the clock, so the commit
// cannot be safely after it, as happens to a file synced within a second
// of its last write.
TEST(UploadE2E, AnEditHiddenInTheRecordedSecondIsUploadedAfterRestart) {
    SyncFixture sync(Stopped());
    const uint32_t ahead = static_cast<uint32_t>(time(nullptr)) + 600;
    sync.WriteLocal("/same.txt", "before the stop\n", ahead);
    sync.StartDaemon();
    ASSERT_TRUE(UploadedAndIdle(sync, "/same.txt"));
    const size_t uploads = sync.Requests(kUpload, "/same.txt").size();

    sync.StopDaemon();
    sync.WriteLocal("/same.txt", "while stopped!!\n");
    sync.TouchLocal("/same.txt", ahead);
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitUntil([&] { return sync.Requests(kUpload, "/same.txt").size() > uploads; })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
}

// An edit of the same size in the second of the recorded time, made after
// the upload read the content: trust in size and time comes from when the
// content was read, not from the commit seconds later. Some files are
// edited while their upload waits on the server, the others while the
// daemon is stopped after it, so that only a restart's rescan can tell.
TEST(UploadE2E, AnEditInTheSecondOfTheReadIsUploadedLiveAndAfterRestart) {
    SyncFixture::Options options = Watching();
    // A worker for each file: all are read at once.
    options.conf = "worker_count=6\n";
    SyncFixture sync(options);
    ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();
    // The commit comes well after the recorded second, as it does after a
    // slow acknowledgement.
    sync.server().SetFaults("upload delay 6000 always\n");
    const struct {
        std::string path;
        bool after_restart;
    } cases[] = {
        {"/live-0.txt", false}, {"/live-1.txt", false}, {"/live-2.txt", false},
        {"/restart-0.txt", true}, {"/restart-1.txt", true},
    };
    // The recorded second lies a little ahead, so that the reads fall
    // within two seconds of it however slow the start of the uploads.
    const uint32_t second = static_cast<uint32_t>(time(nullptr)) + 3;
    for (const auto& c : cases) {
        // Whole and with its time in one event: written beside the folder.
        const std::string staged = sync.watch() + "-staged";
        WriteFileText(staged, "AAAA1111\n");
        const timespec times[2] = {{static_cast<time_t>(second), 0}, {static_cast<time_t>(second), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
        ASSERT_EQ(rename(staged.c_str(), sync.Local(c.path).c_str()), 0);
    }
    // Logged once the content was read, before the upload is sent.
    auto read = [&](const std::string& path) {
        return sync.Log().find("'" + sync.Local(path) + "' does not have Mac attributes") != std::string::npos;
    };
    for (const auto& c : cases) ASSERT_TRUE(sync.WaitUntil([&] { return read(c.path); })) << c.path << sync.Log();
    ASSERT_LT(time(nullptr), static_cast<time_t>(second) + 2) << "read too late for an edit in its second";
    for (const auto& c : cases) {
        if (!c.after_restart) sync.WriteLocal(c.path, "BBBB2222\n", second);
    }
    auto shared = [&](const std::string& path, const std::string& content) {
        return sync.WaitUntil([&] { return ReadFileText(sync.ShareFile(path)) == content; });
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(shared(c.path, c.after_restart ? "AAAA1111\n" : "BBBB2222\n")) << c.path << sync.Log();
    }
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    sync.StopDaemon();
    for (const auto& c : cases) {
        if (c.after_restart) sync.WriteLocal(c.path, "BBBB2222\n", second);
    }
    sync.StartDaemon();
    for (const auto& c : cases) EXPECT_TRUE(shared(c.path, "BBBB2222\n")) << c.path << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
}

// A local time the wire's 32-bit field cannot hold goes as the nearest one
// it holds, with a warning, once: never wrapped to the far end of the
// range, and never taken for a change again.
TEST(UploadE2E, TimesOutsideTheWireRangeAreClampedAndUploadedOnce) {
    SyncFixture::Options options = Stopped();
    options.debug_switch += "client_task_mgr_debug=7\n";
    SyncFixture sync(options);
    const struct {
        const char* path;
        int64_t mtime;
        uint32_t sent;
    } cases[] = {
        {"/before-1970.txt", -31536000, 0},
        {"/after-2106.txt", int64_t{UINT32_MAX} + 86400, UINT32_MAX},
    };
    for (const auto& c : cases) {
        sync.WriteLocal(c.path, "out of range\n");
        const timespec times[2] = {{static_cast<time_t>(c.mtime), 0}, {static_cast<time_t>(c.mtime), 0}};
        struct stat st;
        if (utimensat(AT_FDCWD, sync.Local(c.path).c_str(), times, 0) != 0 ||
            stat(sync.Local(c.path).c_str(), &st) != 0 || st.st_mtime != c.mtime)
            GTEST_SKIP() << "the file system cannot hold the time of " << c.path;
    }
    sync.StartDaemon();
    for (const auto& c : cases) ASSERT_TRUE(UploadedAndIdle(sync, c.path)) << c.path;

    const std::string log = sync.Log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        ASSERT_EQ(stat(sync.ShareFile(c.path).c_str(), &st), 0);
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(c.sent));
        const size_t said = log.find(std::string("the time of '") + c.path + "' is outside");
        ASSERT_NE(said, std::string::npos) << log;
        const size_t line = log.rfind('\n', said);
        EXPECT_NE(log.substr(line == std::string::npos ? 0 : line, said - line).find("WARNING"), std::string::npos);
    }
    sync.RestartDaemon();
    ASSERT_TRUE(sync.WaitStartupRescan()) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    for (const auto& c : cases) EXPECT_EQ(sync.Requests(kUpload, c.path).size(), 1u) << c.path << sync.Log();
}

TEST(UploadE2E, AFileRemovedWhileStoppedIsFetchedBack) {
    SyncFixture sync;
    sync.PutShare("/keep/me.txt", "the server's copy\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    sync.StopDaemon();
    sync.RemoveLocal("/keep/me.txt");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitUntil([&] { return sync.ExistsLocal("/keep/me.txt"); })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/keep/me.txt"), "the server's copy\n");
    EXPECT_TRUE(sync.Requests(kRemove, "/keep/me.txt").empty());
    EXPECT_TRUE(sync.TreesMatch());
}

TEST_P(UploadE2EByGeneration, ChangesWhileRunningReachTheShare) {
    SyncFixture sync(Configured(Watching()));
    sync.PutShare("/from the server.txt", "pulled and downloaded\n");
    ASSERT_TRUE(sync.WaitUntil([&] { return sync.ExistsLocal("/from the server.txt"); })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    sync.WriteLocal("/notes/first.txt", "first\n");
    sync.WriteLocal("/notes/second.txt", "second\n");
    sync.MkdirLocal("/empty folder");
    ASSERT_TRUE(sync.WaitUntil([&] { return !LastUpload(sync, "/notes/second.txt", Upload()).empty(); }))
        << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    // A move is a removal and an addition: the new name is uploaded, the
    // old one removed from the share.
    ASSERT_EQ(rename(sync.Local("/notes/second.txt").c_str(), sync.Local("/notes/moved.txt").c_str()), 0);
    ASSERT_TRUE(sync.WaitUntil([&] { return !sync.Requests(kRemove, "/notes/second.txt").empty(); })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    sync.WriteLocal("/notes/first.txt", "first, edited\n");
    sync.RemoveLocal("/notes/moved.txt");
    sync.RemoveLocal("/empty folder");
    ASSERT_TRUE(sync.WaitUntil([&] {
        return !sync.Requests(kRemove, "/empty folder").empty() && !sync.Requests(kRemove, "/notes/moved.txt").empty();
    })) << sync.Log();
    ASSERT_TRUE(sync.WaitUntil([&] { return ReadFileText(sync.ShareFile("/notes/first.txt")) == "first, edited\n"; }))
        << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    // Every exchange spoke the configured generation.
    EXPECT_FALSE(sync.Requests(kPull, "-").empty()) << sync.Log();
    EXPECT_FALSE(sync.Requests(kDownload, "/from the server.txt").empty());
    EXPECT_FALSE(LastUpload(sync, "/notes/first.txt", Upload()).empty());
    EXPECT_FALSE(sync.Requests(kRemove, "/notes/moved.txt").empty());
    for (const std::string& line : sync.server().RequestLogLines())
        EXPECT_NE(line.substr(0, line.find('\t')), GetParam().foreign_upload) << line;
    EXPECT_NE(sync.Log().find(GetParam().worker_unit), std::string::npos);
}

// "Wait until synced" is no success: the entry stays "syncing", nothing is
// recorded, and the upload goes once the server takes it.
TEST(UploadE2E, AnUploadTheServerDefersStaysSyncingUntilItGoes) {
    SyncFixture sync(Stopped());
    sync.server().SetFaults("upload respond 17 always\n");
    sync.WriteLocal("/deferred.txt", "not yet\n");
    sync.StartDaemon();
    const auto deferred = [&] {
        size_t answered = 0;
        for (const auto& upload : sync.Requests(kUpload, "/deferred.txt")) answered += upload[kResponseField] == "17";
        return answered >= 2;
    };
    ASSERT_TRUE(sync.WaitUntil(deferred)) << sync.Log();
    const std::string row = sync.Local("/deferred.txt") + "=2";
    const auto rows = sync.FileStatusRows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << "not shown as syncing";
    // Not told as synced, whatever the type; told as not syncing is fine.
    for (const FakeUi::FileEvent& event : sync.ui().FileEvents())
        EXPECT_FALSE(event.path == "/deferred.txt" && event.code == 0) << "told as synced: type " << event.type;

    sync.server().SetFaults("");
    ASSERT_TRUE(UploadedAndIdle(sync, "/deferred.txt"));
    EXPECT_TRUE(sync.TreesMatch());
    const auto after = sync.FileStatusRows();
    EXPECT_NE(std::find(after.begin(), after.end(), sync.Local("/deferred.txt") + "=1"), after.end());
}

}  // namespace
