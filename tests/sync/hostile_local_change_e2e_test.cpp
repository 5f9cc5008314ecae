// A server that refuses local changes with every response code it has:
// before the upload's data (instead of the acknowledgement), after it (in
// place of the final response), and in answer to a removal. Each code meets
// its own entry, changed in the watch folder while the daemon runs, so all
// cases of an exchange run at once. From outside: what the daemon does by
// its tables (retried until through, set aside until a later round, kept
// as a conflict copy, taken as done), what the UI is shown, that nothing
// outside the watch folder changes, that no file anywhere is partial or
// lost, and that once the server behaves every change reaches the share.
#include "ErrorCodes.h"
#include "HostileRun.h"
#include "TestDir.h"
#include "UiChannelFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr const char* kUpload = "SCMD_EVT_RECV_2";
constexpr const char* kRemove = "SCMD_EVT_REMOVE";
// Request log fields.
constexpr size_t kResponseField = 3;
constexpr size_t kDeltaField = 5;
constexpr size_t kBytesField = 6;
constexpr const char* kSuccess = "1";

// Every refusal is given this many times; the daemon sets an event aside
// after as many attempts without progress, so a code that counts as none
// is set aside and any other is retried until the server takes it.
constexpr int kRefusals = 3;
// Short waits, so that the late retries of a whole table fit in seconds.
const std::string kConf = "max_event_attempts=" + std::to_string(kRefusals) + "\nlong_retry_wait_ms=200\n";

// What the daemon makes of a refused change.
enum class Fate {
    // Asked again until the server takes it.
    kRetried,
    // Into the exception list ("not supported") after kRefusals attempts;
    // tried again by the list's rounds (after the test) or at the next
    // start.
    kSetAside,
    // The local file is moved to a conflict copy, which is uploaded; the
    // server's version, if it has one, keeps the name on both sides.
    kConflictCopy,
    // The server says the entry is gone or newer there: the removal is
    // done as far as the daemon is concerned, and not asked again.
    kTakenAsDone,
    // Something in a folder is newer on the server: the daemon keeps the
    // folder's record and rescans it instead of asking again, and the
    // next start fetches the folder back.
    kRescanned,
};

// A response code, and what the daemon does and shows (0: nothing) when
// it answers an upload or a removal.
struct CodeRow {
    int code;
    Fate upload;
    int upload_shows;
    Fate remove;
    int remove_shows;
};

constexpr int kAuth = -SYNC_ERR_AUTH;
constexpr int kVersion = -SYNC_ERR_VERSION;
constexpr int kDisabled = -SYNC_ERR_DISABLED;
constexpr int kSystem = -SYNC_ERR_SYSTEM;
constexpr int kServer = -SYNC_ERR_SERVER;

const CodeRow kCodes[] = {
    {0, Fate::kSetAside, kSystem, Fate::kSetAside, kSystem},
    // A refusal of the entry counts like any failure without progress.
    {2, Fate::kSetAside, kServer, Fate::kSetAside, kServer},
    {3, Fate::kSetAside, kServer, Fate::kSetAside, kServer},
    {4, Fate::kSetAside, -SYNC_ERR_BAD_USER, Fate::kSetAside, -SYNC_ERR_BAD_USER},
    {5, Fate::kSetAside, -SYNC_ERR_BAD_PASSWORD, Fate::kSetAside, -SYNC_ERR_BAD_PASSWORD},
    {6, Fate::kRetried, kAuth, Fate::kRetried, kAuth},
    {7, Fate::kRetried, kAuth, Fate::kRetried, kAuth},
    {8, Fate::kSetAside, -SYNC_ERR_PROTOCOL, Fate::kSetAside, -SYNC_ERR_PROTOCOL},
    {9, Fate::kConflictCopy, 0, Fate::kSetAside, -SYNC_ERR_CONFLICT},
    {10, Fate::kRetried, kVersion, Fate::kRetried, kVersion},
    {11, Fate::kSetAside, -SYNC_ERR_INTERRUPTED, Fate::kTakenAsDone, 0},
    {12, Fate::kRetried, kAuth, Fate::kRetried, kAuth},
    {13, Fate::kRetried, kDisabled, Fate::kRetried, kDisabled},
    {14, Fate::kSetAside, -SYNC_ERR_QUOTA, Fate::kSetAside, -SYNC_ERR_QUOTA},
    {15, Fate::kSetAside, -SYNC_ERR_DISK_FULL, Fate::kSetAside, -SYNC_ERR_DISK_FULL},
    {16, Fate::kSetAside, kSystem, Fate::kSetAside, kSystem},
    {17, Fate::kSetAside, kSystem, Fate::kTakenAsDone, 0},
    {18, Fate::kRetried, kVersion, Fate::kRetried, kVersion},
    {19, Fate::kRetried, kAuth, Fate::kRetried, kAuth},
    {20, Fate::kRetried, kAuth, Fate::kRetried, kAuth},
    {21, Fate::kRetried, kDisabled, Fate::kRetried, kDisabled},
    {22, Fate::kRetried, kDisabled, Fate::kRetried, kDisabled},
    {23, Fate::kSetAside, kSystem, Fate::kSetAside, kSystem},
    {255, Fate::kSetAside, kSystem, Fate::kSetAside, kSystem},
};

// Removals of whole folders, where the table tells folders from files.
struct FolderRow {
    int code;
    Fate remove;
};
const FolderRow kFolderCodes[] = {
    {11, Fate::kTakenAsDone},
    {17, Fate::kRescanned},
};

// The account's quota and the server's disk: reported as errors whatever
// becomes of the path that met them.
bool ConcernsEveryPath(int code) { return code == -SYNC_ERR_QUOTA || code == -SYNC_ERR_DISK_FULL; }

// The local change that drives an exchange.
enum class Change { kCreate, kEdit, kRemove };

struct Exchange {
    const char* name;
    // The fault rule's command and action, before the code.
    const char* rule;
    Change change;
    bool upload;
};

void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

// One entry meeting one code.
struct Case {
    std::string path;
    int code;
    Fate fate;
    int shows;
    bool folder;
};

std::vector<Case> CasesOf(const Exchange& exchange) {
    const char* prefix = exchange.change == Change::kCreate ? "/new-" : exchange.change == Change::kEdit ? "/edit-"
                                                                                                        : "/gone-";
    std::vector<Case> cases;
    for (const CodeRow& row : kCodes) {
        cases.push_back(Case{prefix + std::to_string(row.code) + ".txt", row.code,
                             exchange.upload ? row.upload : row.remove,
                             exchange.upload ? row.upload_shows : row.remove_shows, false});
    }
    if (exchange.change == Change::kRemove) {
        for (const FolderRow& row : kFolderCodes)
            cases.push_back(Case{"/gone-folder-" + std::to_string(row.code), row.code, row.remove, 0, true});
    }
    return cases;
}

// The file of a case: the case's path, or the file inside its folder.
std::string FileOf(const Case& c) { return c.folder ? c.path + "/inner.txt" : c.path; }

std::string RulesFor(const Exchange& exchange, const std::vector<Case>& cases) {
    std::string rules;
    for (const Case& c : cases) {
        rules += std::string(exchange.rule) + " " + std::to_string(c.code) + " x" + std::to_string(kRefusals) +
                 " at " + c.path + "\n";
    }
    return rules;
}

// The answers the server gave to requests of |command| for |path|.
std::vector<std::string> Answers(const SyncFixture& sync, const char* command, const std::string& path) {
    std::vector<std::string> answers;
    for (const auto& request : sync.Requests(command, path)) answers.push_back(request[kResponseField]);
    return answers;
}

// The paths in the exception list (each line ends with the path).
std::set<std::string> SetAsidePaths(const SyncFixture& sync) {
    std::set<std::string> paths;
    std::istringstream lines(ReadFileText(sync.ExcepList()));
    std::string type, flags, sync_id, path;
    while (lines >> type >> flags >> sync_id && std::getline(lines, path)) paths.insert(path.substr(1));
    return paths;
}

// The status the file-status database holds for |path| ("" without a row).
std::string StatusOf(const SyncFixture& sync, const std::string& path) {
    const std::string prefix = sync.Local(path) + "=";
    for (const std::string& row : sync.FileStatusRows())
        if (row.rfind(prefix, 0) == 0) return row.substr(prefix.size());
    return "";
}

// The conflict copy made of |path| ("/a.txt" -> "/a_<client>_<time>.txt").
std::vector<std::string> CopiesOf(const SyncFixture& sync, const std::string& path) {
    const std::string stem = path.substr(0, path.rfind('.')) + "_" + sync.client() + "_";
    std::vector<std::string> copies;
    for (const std::string& copy : sync.ConflictCopies())
        if (copy.rfind(stem, 0) == 0) copies.push_back(copy);
    return copies;
}

bool OnShare(const SyncFixture& sync, const std::string& path) { return fs::exists(sync.ShareFile(path)); }

class EveryResponseCodeToALocalChange : public testing::TestWithParam<Exchange> {
protected:
    void SetUp() override {
        SyncFixture::Options options;
        options.start_daemon = false;
        options.watch_events = true;
        options.conf = kConf;
        run_ = std::make_unique<HostileRun>(options);
        cases_ = CasesOf(GetParam());
    }

    SyncFixture& sync() { return run_->sync(); }
    const char* Command() const { return GetParam().upload ? kUpload : kRemove; }

    // The version the test writes locally: what must reach the share.
    std::string LocalVersion(const Case& c) const { return run_->VersionOf(FileOf(c), "local"); }

    // Edited and removed entries are synced first, from the share.
    void SyncEntries() {
        if (GetParam().change != Change::kCreate) {
            for (const Case& c : cases_) run_->Put(FileOf(c), "synced");
        }
        sync().StartDaemon();
        ASSERT_TRUE(sync().WaitIdle()) << sync().Log();
        ASSERT_TRUE(sync().WaitDetecting());
    }

    void ChangeEntries() {
        for (const Case& c : cases_) {
            if (GetParam().change == Change::kRemove) {
                sync().RemoveLocal(c.path);
            } else {
                // One event per change, so that every refusal meets the
                // same event and counts towards setting it aside.
                run_->PlaceLocal(c.path, "local");
            }
        }
    }

    // The daemon has done with the case what its table says.
    bool Settled(const Case& c) const {
        const SyncFixture& s = run_->sync();
        const std::vector<std::string> answers = Answers(s, Command(), c.path);
        switch (c.fate) {
            case Fate::kRetried:
                return !answers.empty() && answers.back() == kSuccess;
            case Fate::kSetAside:
                return SetAsidePaths(s).count(c.path) > 0;
            case Fate::kConflictCopy: {
                // The copy went up and, for an edit, the server's version
                // came back under the name.
                const auto copies = CopiesOf(s, c.path);
                const bool edited = GetParam().change == Change::kEdit;
                return copies.size() == 1 && OnShare(s, copies[0]) && s.ExistsLocal(c.path) == edited;
            }
            case Fate::kTakenAsDone:
            case Fate::kRescanned:
                return !answers.empty();
        }
        return false;
    }

    testing::AssertionResult AllSettled() const {
        const bool settled = SyncFixture::WaitUntil([&] {
            for (const Case& c : cases_)
                if (!Settled(c)) return false;
            return true;
        });
        if (settled) return run_->sync().WaitIdle();
        testing::AssertionResult failure = testing::AssertionFailure();
        for (const Case& c : cases_)
            if (!Settled(c)) failure << "code " << c.code << " (" << c.path << ") not settled\n";
        return failure << run_->sync().Log();
    }

    // What travelled: a refusal before the data leaves it unsent, one
    // after it had it all; an edit goes as a delta, and whole after the
    // server could not use one (2).
    void ExpectPayloads(const Case& c) const {
        const auto requests = run_->sync().Requests(kUpload, c.path);
        for (size_t index = 0; index < requests.size(); ++index) {
            const auto& request = requests[index];
            SCOPED_TRACE(testing::Message() << "request " << index << " answered " << request[kResponseField]);
            const bool refused = request[kResponseField] != kSuccess;
            if (refused && GetParam().change == Change::kCreate) {
                EXPECT_EQ(request[kBytesField], "-");
                continue;
            }
            EXPECT_NE(request[kBytesField], "-");
            const bool whole = GetParam().change == Change::kCreate || (c.code == 2 && index > 0);
            EXPECT_EQ(request[kDeltaField], whole ? "0" : "1");
        }
    }

    // What the server was told and answered, case by case.
    void ExpectAnswers(const Case& c) const {
        const std::string code = std::to_string(c.code);
        const std::vector<std::string> refused(kRefusals, code);
        std::vector<std::string> answers = Answers(run_->sync(), Command(), c.path);
        switch (c.fate) {
            case Fate::kRetried: {
                std::vector<std::string> expected = refused;
                expected.push_back(kSuccess);
                EXPECT_EQ(answers, expected);
                break;
            }
            case Fate::kSetAside:
                EXPECT_EQ(answers, refused);
                break;
            case Fate::kConflictCopy:
            case Fate::kTakenAsDone:
            case Fate::kRescanned:
                EXPECT_EQ(answers, std::vector<std::string>{code});
                break;
        }
    }

    // Where the local version is now, and what the share holds.
    void ExpectPlaces(const Case& c) const {
        const SyncFixture& s = run_->sync();
        const std::string file = FileOf(c);
        const std::string synced = run_->VersionOf(file, "synced");
        if (GetParam().change == Change::kRemove) {
            EXPECT_FALSE(s.ExistsLocal(c.path));
            const bool removed = c.fate == Fate::kRetried;
            EXPECT_EQ(OnShare(s, c.path), !removed);
            if (c.folder) {
                // What was inside went first, unrefused.
                EXPECT_FALSE(OnShare(s, file));
            } else if (!removed) {
                EXPECT_EQ(ReadFileText(s.ShareFile(file)), synced);
            }
            return;
        }
        if (c.fate == Fate::kConflictCopy) {
            const auto copies = CopiesOf(s, c.path);
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(s.ReadLocal(copies[0]), LocalVersion(c));
            EXPECT_EQ(ReadFileText(s.ShareFile(copies[0])), LocalVersion(c));
            if (GetParam().change == Change::kEdit) {
                // The daemon's own rename is no removal: the share keeps its
                // version, and it is fetched back under the name.
                EXPECT_EQ(s.ReadLocal(c.path), synced);
                EXPECT_EQ(ReadFileText(s.ShareFile(c.path)), synced);
            } else {
                EXPECT_FALSE(s.ExistsLocal(c.path));
                EXPECT_FALSE(OnShare(s, c.path));
            }
            return;
        }
        EXPECT_EQ(s.ReadLocal(c.path), LocalVersion(c));
        if (c.fate == Fate::kRetried) {
            EXPECT_EQ(ReadFileText(s.ShareFile(c.path)), LocalVersion(c));
        } else if (GetParam().change == Change::kEdit) {
            EXPECT_EQ(ReadFileText(s.ShareFile(c.path)), synced);
        } else {
            EXPECT_FALSE(OnShare(s, c.path));
        }
    }

    void ExpectStatus(const Case& c) const {
        const bool gone = GetParam().change == Change::kRemove ||
                          (c.fate == Fate::kConflictCopy && GetParam().change != Change::kEdit);
        if (c.fate == Fate::kSetAside) {
            EXPECT_EQ(StatusOf(run_->sync(), c.path), "3");
        } else if (gone) {
            EXPECT_EQ(StatusOf(run_->sync(), c.path), "");
        } else {
            EXPECT_EQ(StatusOf(run_->sync(), c.path), "1");
        }
    }

    std::unique_ptr<HostileRun> run_;
    std::vector<Case> cases_;
};

TEST_P(EveryResponseCodeToALocalChange, GoesByTheTablesAndLosesNothing) {
    const Exchange exchange = GetParam();
    ASSERT_NO_FATAL_FAILURE(SyncEntries());
    sync().server().SetFaults(RulesFor(exchange, cases_));
    ChangeEntries();
    ASSERT_TRUE(AllSettled());

    EXPECT_TRUE(run_->IntactWhenIdle()) << sync().Log();
    std::set<int> expected_shown;
    std::map<std::string, int> expected_set_aside_told;
    std::set<std::string> set_aside;
    for (const Case& c : cases_) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " " << c.path);
        ExpectAnswers(c);
        if (exchange.upload) ExpectPayloads(c);
        ExpectPlaces(c);
        ExpectStatus(c);
        // A path set aside is told as that path's; only what concerns
        // every path is an error report.
        if (c.fate == Fate::kSetAside) expected_set_aside_told[c.path] = c.shows;
        if (c.shows != 0 && (c.fate != Fate::kSetAside || ConcernsEveryPath(c.shows))) expected_shown.insert(c.shows);
        if (c.fate == Fate::kSetAside) set_aside.insert(c.path);
    }
    EXPECT_EQ(SetAsidePaths(sync()), set_aside);
    std::set<int> shown;
    for (int error : sync().ui().Errors())
        if (error != 0 && error != -SYNC_ERR_IO) shown.insert(error);
    EXPECT_EQ(shown, expected_shown);
    std::map<std::string, int> set_aside_told;
    for (const FakeUi::FileEvent& event : sync().ui().FileEvents())
        if (event.type == UiChannel::kSetAsideType) set_aside_told[event.path] = event.code;
    EXPECT_EQ(set_aside_told, expected_set_aside_told);

    // The server behaves again; what was set aside goes at the next start.
    sync().server().SetFaults("");
    sync().RestartDaemon();
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return SetAsidePaths(sync()).empty(); })) << sync().Log();
    ASSERT_TRUE(sync().WaitIdle()) << sync().Log();
    EXPECT_TRUE(run_->IntactWhenIdle()) << sync().Log();
    std::set<std::string> kept_by_server;
    for (const Case& c : cases_) {
        if (c.fate == Fate::kTakenAsDone) kept_by_server.insert(c.path);
        if (c.fate == Fate::kSetAside && exchange.change != Change::kRemove) {
            EXPECT_EQ(ReadFileText(sync().ShareFile(c.path)), LocalVersion(c)) << c.path;
        }
    }
    const auto kept = [&](const std::string& path) {
        for (const std::string& entry : kept_by_server)
            if (path == entry || path.rfind(entry + "/", 0) == 0) return true;
        return false;
    };
    testing::AssertionResult match = testing::AssertionSuccess();
    SyncFixture::WaitUntil([&] { return static_cast<bool>(match = sync().TreesMatch(nullptr, kept)); });
    EXPECT_TRUE(match) << sync().Log();
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, EveryResponseCodeToALocalChange,
    testing::Values(Exchange{"UploadRefused", "upload respond", Change::kCreate, true},
                    Exchange{"UploadAnsweredAfterItsData", "upload respond-after-data", Change::kEdit, true},
                    Exchange{"Removal", "remove respond", Change::kRemove, false}),
    [](const testing::TestParamInfo<Exchange>& info) { return std::string(info.param.name); });

}  // namespace
