// Paths that keep failing on their own: the server refusing them (quota,
// disk full, its own error, before or after the data), an exchange cut
// mid-way, a path longer than the databases hold. Each gives its worker
// back to other work, is shown to the UI with its reason, is set aside once
// it has failed often enough, and the set-aside ones are tried again
// without a restart.
#include "ErrorCodes.h"
#include "SyncFixture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUpload = "SCMD_EVT_RECV_2";
constexpr const char* kDownload = "SCMD_EVT_SEND";
constexpr int kOwnFiles = 5;
// More than there are workers (3): refused paths must not fill them all.
static_assert(kOwnFiles > 3, "the refused paths outnumber the workers");

std::string OwnFile(int index) { return "/mine-" + std::to_string(index) + ".txt"; }

// A server fault that refuses every upload, and the error the UI is told.
struct Refusal {
    const char* name;
    const char* rule;
    int shows;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

const Refusal kRefusals[] = {
    {"quota full before the data", "upload respond 14 always", -SYNC_ERR_QUOTA},
    {"disk full after the data", "upload respond-after-data 15 always", -SYNC_ERR_DISK_FULL},
    {"a server error", "upload respond 3 always", -SYNC_ERR_SERVER},
    {"an exchange cut mid-way", "upload close-after 0 always", -SYNC_ERR_IO},
};

SyncFixture::Options Refusing(const Refusal& refusal, const std::string& conf) {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.server_args = {"--fault", refusal.rule};
    options.conf = conf;
    return options;
}

// The paths the exception list holds (each line ends with the path).
std::vector<std::string> SetAsidePaths(const SyncFixture& sync) {
    std::vector<std::string> paths;
    std::istringstream lines(ReadFileText(sync.ExcepList()));
    std::string type, flags, sync_id, path;
    while (lines >> type >> flags >> sync_id && std::getline(lines, path)) paths.push_back(path.substr(1));
    return paths;
}

bool IsSetAside(const SyncFixture& sync, const std::string& path) {
    const std::vector<std::string> paths = SetAsidePaths(sync);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The status the file-status database holds for |path| ("" without a row).
std::string StatusOf(const SyncFixture& sync, const std::string& path) {
    const std::string prefix = sync.Local(path) + "=";
    for (const std::string& row : sync.FileStatusRows())
        if (row.rfind(prefix, 0) == 0) return row.substr(prefix.size());
    return "";
}

// Whether the UI was told that |path| does not sync because of |code|.
bool UiToldProblem(SyncFixture& sync, const std::string& path, int code) {
    for (const FakeUi::FileEvent& event : sync.ui().FileEvents())
        if (event.path == path && event.code == code) return true;
    return false;
}

size_t RequestsFor(const SyncFixture& sync, const std::string& command, const std::string& path) {
    return sync.Requests(command, path).size();
}

class RefusedPath : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedPath, NeverHoldsAWorkerThatOtherWorkNeeds) {
    // Never set aside within the test: only giving the workers back can
    // let the share's new file through.
    SyncFixture sync(Refusing(GetParam(), "max_event_attempts=1000\n"));
    for (int i = 0; i < kOwnFiles; ++i) sync.WriteLocal(OwnFile(i), "mine " + std::to_string(i) + "\n");
    sync.StartDaemon();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return RequestsFor(sync, kUpload, OwnFile(0)) >= 1; })) << sync.Log();

    sync.PutShare("/theirs.txt", "from another computer\n");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ExistsLocal("/theirs.txt"); })) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/theirs.txt"), "from another computer\n");

    // Every refused path had its turns, and the UI names each with its
    // reason.
    for (int i = 0; i < kOwnFiles; ++i) {
        const std::string path = OwnFile(i);
        EXPECT_TRUE(SyncFixture::WaitUntil([&] { return RequestsFor(sync, kUpload, path) >= 2; })) << path;
        EXPECT_TRUE(SyncFixture::WaitUntil([&] { return UiToldProblem(sync, path, GetParam().shows); })) << path;
    }
}

TEST_P(RefusedPath, CountsTowardSettingItAside) {
    constexpr int kAttempts = 3;
    SyncFixture sync(Refusing(GetParam(), "max_event_attempts=" + std::to_string(kAttempts) + "\n"));
    sync.WriteLocal("/refused.txt", "refused\n");
    sync.StartDaemon();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return IsSetAside(sync, "/refused.txt"); })) << sync.Log();
    EXPECT_GE(RequestsFor(sync, kUpload, "/refused.txt"), static_cast<size_t>(kAttempts));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return StatusOf(sync, "/refused.txt") == "3"; }));
    EXPECT_TRUE(UiToldProblem(sync, "/refused.txt", GetParam().shows));
    EXPECT_EQ(sync.ReadLocal("/refused.txt"), "refused\n");
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedPath, testing::ValuesIn(kRefusals));

// What brings a set-aside event back without a restart.
enum class Retrigger { kItsRound, kResume, kNewerChange };

struct Retry {
    const char* name;
    Retrigger trigger;
};

void PrintTo(const Retry& retry, std::ostream* out) { *out << retry.name; }

const Retry kRetries[] = {
    {"the list's own round", Retrigger::kItsRound},
    {"a resume", Retrigger::kResume},
    {"a newer change of the path", Retrigger::kNewerChange},
};

class SetAsideEvent : public testing::TestWithParam<Retry> {};

TEST_P(SetAsideEvent, IsTriedAgainWithoutARestart) {
    constexpr int kAttempts = 3;
    const Retrigger trigger = GetParam().trigger;
    SyncFixture::Options options;
    options.start_daemon = false;
    options.watch_events = trigger == Retrigger::kNewerChange;
    // Answered with a code the daemon does not know as often as it takes
    // to set the event aside, then taken.
    options.server_args = {"--fault", "upload respond 16 x" + std::to_string(kAttempts) + " at /later.txt"};
    options.conf = "max_event_attempts=" + std::to_string(kAttempts) + "\n";
    // Only the trigger under test may bring it back within the test (the
    // first round otherwise comes after two minutes).
    if (trigger == Retrigger::kItsRound) options.conf += "excep_retry_ms=500\n";
    SyncFixture sync(options);
    sync.WriteLocal("/later.txt", "first\n");
    sync.StartDaemon();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return IsSetAside(sync, "/later.txt"); })) << sync.Log();

    std::string expected = "first\n";
    switch (trigger) {
    case Retrigger::kItsRound:
        break;
    case Retrigger::kResume:
        sync.SendCommand("\x03");
        sync.SendCommand("\x02");
        break;
    case Retrigger::kNewerChange:
        ASSERT_TRUE(sync.WaitDetecting());
        expected = "second\n";
        sync.WriteLocal("/later.txt", expected);
        break;
    }
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return ReadFileText(sync.ShareFile("/later.txt")) == expected; }))
        << sync.Log();
    // Synced: the list no longer holds it and its badge says so.
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return !IsSetAside(sync, "/later.txt"); }))
        << ReadFileText(sync.ExcepList());
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return StatusOf(sync, "/later.txt") == "1"; }));
}

INSTANTIATE_TEST_SUITE_P(Triggers, SetAsideEvent, testing::ValuesIn(kRetries));

// A path of six 200-byte folder names: longer than the event database
// (1023 bytes) and the file status database hold.
std::string LongPath() {
    std::string path;
    for (char letter = 'a'; letter < 'a' + 6; ++letter) path += "/" + std::string(200, letter);
    return path + "/deep.txt";
}

// The requests of |command| for paths too long to record.
size_t LongRequests(SyncFixture& sync, const std::string& command) {
    size_t count = 0;
    for (const std::string& line : sync.server().RequestLogLines()) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        if (fields.size() > 2 && fields[0] == command && sync.Local(fields[2]).size() > 1023) ++count;
    }
    return count;
}

struct LongSide {
    const char* name;
    bool local;
};

void PrintTo(const LongSide& side, std::ostream* out) { *out << side.name; }

const LongSide kLongSides[] = {{"made locally", true}, {"made on the share", false}};

class TooLongPath : public testing::TestWithParam<LongSide> {};

TEST_P(TooLongPath, IsRefusedBeforeAnythingIsSent) {
    const bool local = GetParam().local;
    SyncFixture::Options options;
    options.start_daemon = false;
    SyncFixture sync(options);
    const std::string long_path = LongPath();
    if (local) {
        sync.WriteLocal(long_path, "deep\n");
        sync.WriteLocal("/short.txt", "short\n");
    } else {
        sync.PutShare(long_path, "deep\n");
        sync.PutShare("/short.txt", "short\n");
    }
    sync.StartDaemon();
    // The rest syncs, and the long path never went on the wire.
    const std::string short_copy = local ? sync.ShareFile("/short.txt") : sync.Local("/short.txt");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return ReadFileText(short_copy) == "short\n"; })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(LongRequests(sync, local ? kUpload : kDownload), 0u);
    const std::string log = sync.Log();
    EXPECT_NE(log.find("[WARNING]"), std::string::npos);
    EXPECT_NE(log.find("is longer than the databases hold"), std::string::npos);
    EXPECT_NE(log.find(long_path.substr(0, 400)), std::string::npos) << "the warning names the path";
    // Nothing comes back for it later either.
    EXPECT_TRUE(sync.WaitIdle());
    EXPECT_EQ(LongRequests(sync, local ? kUpload : kDownload), 0u);
    if (local) {
        EXPECT_EQ(sync.ReadLocal(long_path), "deep\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, TooLongPath, testing::ValuesIn(kLongSides));

}  // namespace
