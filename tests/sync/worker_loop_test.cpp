// The worker loop with a real task manager: what it does with an event
// that keeps failing, with newer events that arrive while it retries, and
// with a local and a server event for one path. Each test looks at the
// outcomes the loop classified.
#include "ErrorCodes.h"
#include "ExcepList.h"
#include "FileEventDB.h"
#include "LogCapture.h"
#include "SFSysInfo.h"
#include "SignMgr.h"
#include "SyncFixture.h"
#include "TaskManagerDoubles.h"
#include "Worker4.h"
#include "WorkingDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// One outcome as the loop classified it.
struct Seen {
    Event event;
    int code;
    Worker4::NotifyEventType notify;
    int action;
    int attempts;
};

// What the workers' loops classified, in order.
class OutcomeLog {
public:
    void Add(const Event& event, const Worker4::Outcome& outcome, int action, int attempts) {
        std::lock_guard<std::mutex> hold(mutex_);
        seen_.push_back(Seen{event, outcome.code, outcome.notify, action, attempts});
    }
    // The outcomes of events for |path| (of sync id |sync_id| when one is given).
    std::vector<Seen> Of(const std::string& path, uint64_t sync_id = 0) const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<Seen> found;
        for (const Seen& seen : seen_) {
            if (seen.event.path == path && (sync_id == 0 || seen.event.sync_id == sync_id)) found.push_back(seen);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Real workers, nothing else; their outcomes go to |log|.
class WorkerFactory : public TaskFactory {
public:
    explicit WorkerFactory(OutcomeLog& log) : log_(log) {}
    std::unique_ptr<Task> MakeExpander(TaskManager&) override { return nullptr; }
    std::unique_ptr<ServerTask> MakeSyncer(TaskManager&, int) override { return nullptr; }
    std::unique_ptr<ServerTask> MakeWorker(TaskManager& manager, TaskContext& context, int major) override {
        auto worker = std::make_unique<Worker4>(manager, context, major);
        worker->ObserveOutcomes([this](const Event& event, const Worker4::Outcome& outcome, int action,
                                       int attempts) { log_.Add(event, outcome, action, attempts); });
        return worker;
    }

private:
    OutcomeLog& log_;
};

// One worker over a temporary folder, its server a closed port.
class WorkerLoopTest : public ::testing::Test {
protected:
    void Build(const std::string& extra_conf) {
        mkdir(watch().c_str(), 0700);
        mkdir((dir_ / "db").c_str(), 0700);
        const std::string conf = dir_.Write(
            "client.conf", "watch=\"" + watch() + "\"\ndb_loc=\"" + (dir_ / "db") +
                               "\"\nserver=127.0.0.1\nport=1\nsession=S\nretry_wait_ms=20\nidle_poll_ms=20\n" +
                               extra_conf);
        config_ = std::make_unique<SFSysInfo>(conf);
        SignMgr::initialize(dir_ / "db/sign");
        ASSERT_EQ(FileEventDB::initialize(dir_ / "db/event-db.sqlite"), 0);
        ASSERT_EQ(PrepareWorkingDirectory(watch()), 0);
        manager_ = std::make_unique<TaskManager>(1, 40, TaskManager::Ports{*config_, ui_, store_, factory_});
    }
    void TearDown() override {
        manager_.reset();
        FileEventDB::destroy();
    }

    std::string watch() const { return dir_ / "Sync"; }
    // A record of |path| as synced at |sync_id|, with nothing on disk.
    static void RecordSynced(const std::string& path, uint64_t sync_id) {
        ClientFileEventInfo record;
        record.path = path;
        record.syncID = sync_id;
        record.isExist = 1;
        ASSERT_EQ(FileEventDB::setEventInfo(record), 0);
    }
    TaskManager& manager() { return *manager_; }

    LogCapture log_{"worker_debug=7\nconflict_checker_debug=7\n"};
    TestDir dir_;
    std::unique_ptr<SFSysInfo> config_;
    RecordingUi ui_;
    MemoryStatusStore store_;
    OutcomeLog outcomes_;
    WorkerFactory factory_{outcomes_};
    std::unique_ptr<TaskManager> manager_;
};

TEST_F(WorkerLoopTest, AnEventThatNeverSucceedsIsSetAsideAndThePathReleased) {
    Build("max_event_attempts=3\n");
    TestDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (watch() + "/link").c_str()), 0);
    manager().Start();
    // Nothing is ever written through the link: every attempt fails.
    manager().PushServerEvent(ServerEvent(EV_ADD, "/link/f", 5));
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return ReadFileText(dir_ / "db/excep.list") == "1 34 5 /link/f\n"; }))
        << log_.text();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return manager().HolderOf("/link/f") == -1; }));
    EXPECT_EQ(manager().GetPendingServerEvent(), 0);
    // The outcome row is written a moment after the release.
    EXPECT_TRUE(SyncFixture::WaitUntil([&] {
        const auto rows = store_.Rows();
        return rows.count(watch() + "/link/f") == 1 && rows.at(watch() + "/link/f").status == 3;
    }));
    // Each failure counted once, the third setting it aside (the list
    // may take it again later).
    const std::vector<Seen> seen = outcomes_.Of("/link/f");
    ASSERT_GE(seen.size(), 3u);
    const int actions[] = {Worker4::ACTION_RETRY, Worker4::ACTION_RETRY, Worker4::ACTION_SET_ASIDE};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].code, -SYNC_ERR_SYSTEM) << i;
        EXPECT_EQ(seen[i].action, actions[i]) << i;
        EXPECT_EQ(seen[i].attempts, static_cast<int>(i) + 1) << i;
    }
}

TEST_F(WorkerLoopTest, AServerThatCannotBeReachedNeverSetsAnEventAside) {
    // An address that is not one: every admission fails with -4.
    Build("max_event_attempts=2\nserver=not.an.address\n");
    manager().Start();
    manager().PushServerEvent(ServerEvent(EV_ADD, "/z", 5));
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return outcomes_.Of("/z", 5).size() >= 3; })) << log_.text();
    // The connection's failure, never the event's.
    for (const Seen& seen : outcomes_.Of("/z")) {
        EXPECT_EQ(seen.code, -SYNC_ERR_INVALID_ARG);
        EXPECT_EQ(seen.action, Worker4::ACTION_ABORT);
        EXPECT_EQ(seen.attempts, 0);
    }
    EXPECT_EQ(ReadFileText(dir_ / "db/excep.list"), "");
    EXPECT_EQ(manager().HolderOf("/z"), 0);
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
}

TEST_F(WorkerLoopTest, ARetryTakesTheNewerEventOfThePathFirst) {
    Build("max_event_attempts=1000\n");
    manager().Start();
    manager().PushServerEvent(ServerEvent(EV_ADD, "/x", 5));
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return outcomes_.Of("/x", 5).size() >= 2; })) << log_.text();
    manager().PushServerEvent(ServerEvent(EV_ADD, "/x", 9));
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return outcomes_.Of("/x", 9).size() >= 2; })) << log_.text();
    // Once the newer event is taken, the older one is never tried again.
    const std::vector<Seen> seen = outcomes_.Of("/x");
    size_t newer = 0;
    while (seen[newer].event.sync_id != 9) ++newer;
    for (size_t i = newer; i < seen.size(); ++i) EXPECT_EQ(seen[i].event.sync_id, 9u) << i;
    // One pending event however many arrived for the path.
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
}

// A set-aside event taken again at the start and superseded while it is
// retried leaves the list: the newer event does its work.
TEST_F(WorkerLoopTest, ANewerEventForASetAsideOneInHandErasesItsEntry) {
    Build("max_event_attempts=1000\n");
    WriteFileText(dir_ / "db/excep.list", "1 34 5 /x\n");
    manager().Start();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return !outcomes_.Of("/x", 5).empty(); })) << log_.text();
    EXPECT_TRUE(outcomes_.Of("/x", 5).front().event.IsException());
    EXPECT_EQ(ReadFileText(dir_ / "db/excep.list"), "1 34 5 /x\n");
    manager().PushServerEvent(ServerEvent(EV_ADD, "/x", 9));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ReadFileText(dir_ / "db/excep.list").empty(); }))
        << log_.text();
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return !outcomes_.Of("/x", 9).empty(); }));
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
}

TEST_F(WorkerLoopTest, TheEchoOfALocalChangeIsDroppedAndNoLongerPending) {
    Build("");
    ASSERT_NO_FATAL_FAILURE(RecordSynced("/y", 5));
    Event edit = LocalEvent(EV_MODIFY, "/y");
    manager().PushLocalEvent(edit);
    manager().PushServerEvent(ServerEvent(EV_ADD, "/y", 5));
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
    manager().Start();
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return manager().GetPendingServerEvent() == 0; })) << log_.text();
    // The local edit is what was carried out (the file is gone meanwhile),
    // once; the server's echo never was.
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return !outcomes_.Of("/y").empty(); })) << log_.text();
    const std::vector<Seen> seen = outcomes_.Of("/y");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].event.IsServer());
    EXPECT_EQ(seen[0].event.type, EV_MODIFY);
    EXPECT_EQ(seen[0].code, 0);
    EXPECT_EQ(seen[0].notify, Worker4::NOTIFY_GONE);
    EXPECT_EQ(seen[0].action, Worker4::ACTION_DONE);
}

// The server removed what is gone here already (the user removed it, or it
// is the echo of our own removal): its record goes, and the screen hears of
// no removal carried out here.
TEST_F(WorkerLoopTest, AServerRemovalOfWhatIsAlreadyGoneTellsTheScreenNothing) {
    Build("");
    ASSERT_NO_FATAL_FAILURE(RecordSynced("/z", 5));
    manager().PushServerEvent(ServerEvent(EV_REMOVE, "/z", 6));
    manager().Start();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return !outcomes_.Of("/z").empty(); })) << log_.text();
    const std::vector<Seen> seen = outcomes_.Of("/z");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 0);
    EXPECT_EQ(seen[0].notify, Worker4::NOTIFY_GONE);
    ClientFileEventInfo left;
    EXPECT_NE(FileEventDB::getEventInfo("/z", left), 0);
    for (const Event& told : ui_.FileEvents()) EXPECT_NE(told.path, "/z");
}

}  // namespace
