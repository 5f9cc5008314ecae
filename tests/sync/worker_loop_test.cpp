// The worker loop with a real task manager: what it does with an event
// that keeps failing, with newer events that arrive while it retries, and
// with a local and a server event for one path.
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

namespace {

// Real workers, nothing else.
class WorkerFactory : public TaskFactory {
public:
    std::unique_ptr<Task> MakeExpander(TaskManager&) override { return nullptr; }
    std::unique_ptr<ServerTask> MakeSyncer(TaskManager&, int) override { return nullptr; }
    std::unique_ptr<ServerTask> MakeWorker(TaskManager& manager, TaskContext& context, int major) override {
        return std::make_unique<Worker4>(manager, context, major);
    }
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
    TaskManager& manager() { return *manager_; }

    LogCapture log_{"worker_debug=7\nconflict_checker_debug=7\n"};
    TestDir dir_;
    std::unique_ptr<SFSysInfo> config_;
    RecordingUi ui_;
    MemoryStatusStore store_;
    WorkerFactory factory_;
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
    EXPECT_NE(log_.text().find("aside after 3 attempts"), std::string::npos);
}

TEST_F(WorkerLoopTest, AServerThatCannotBeReachedNeverSetsAnEventAside) {
    // An address that is not one: every admission fails with -4.
    Build("max_event_attempts=2\nserver=not.an.address\n");
    manager().Start();
    manager().PushServerEvent(ServerEvent(EV_ADD, "/z", 5));
    const std::string attempt = "processEvent Event<EV_ADD>: [5] /z";
    ASSERT_TRUE(SyncFixture::WaitUntil([&] {
        const std::string text = log_.text();
        const size_t first = text.find(attempt);
        return first != std::string::npos && text.find(attempt, text.find(attempt, first + 1) + 1) != std::string::npos;
    })) << log_.text();
    EXPECT_EQ(ReadFileText(dir_ / "db/excep.list"), "");
    EXPECT_EQ(manager().HolderOf("/z"), 0);
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
}

TEST_F(WorkerLoopTest, ARetryTakesTheNewerEventOfThePathFirst) {
    Build("max_event_attempts=1000\n");
    manager().Start();
    manager().PushServerEvent(ServerEvent(EV_ADD, "/x", 5));
    const std::string first = "processEvent Event<EV_ADD>: [5] /x";
    auto count = [&](const std::string& what) {
        const std::string text = log_.text();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return count(first) >= 2; })) << log_.text();
    manager().PushServerEvent(ServerEvent(EV_ADD, "/x", 9));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return count("processEvent Event<EV_ADD>: [9] /x") >= 1; }))
        << log_.text();
    // One pending event however many arrived for the path.
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
}

// A set-aside event taken again at the start and superseded while it is
// retried leaves the list: the newer event does its work.
TEST_F(WorkerLoopTest, ANewerEventForASetAsideOneInHandErasesItsEntry) {
    Build("max_event_attempts=1000\n");
    WriteFileText(dir_ / "db/excep.list", "1 34 5 /x\n");
    manager().Start();
    const std::string retried = "processEvent Event<EV_ADD>: [5] /x";
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return log_.text().find(retried) != std::string::npos; }))
        << log_.text();
    EXPECT_EQ(ReadFileText(dir_ / "db/excep.list"), "1 34 5 /x\n");
    manager().PushServerEvent(ServerEvent(EV_ADD, "/x", 9));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ReadFileText(dir_ / "db/excep.list").empty(); }))
        << log_.text();
    EXPECT_TRUE(SyncFixture::WaitUntil(
        [&] { return log_.text().find("processEvent Event<EV_ADD>: [9] /x") != std::string::npos; }));
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
}

TEST_F(WorkerLoopTest, TheEchoOfALocalChangeIsDroppedAndNoLongerPending) {
    Build("");
    ClientFileEventInfo record;
    record.path = "/y";
    record.syncID = 5;
    record.isExist = 1;
    ASSERT_EQ(FileEventDB::setEventInfo(record), 0);
    Event edit = LocalEvent(EV_MODIFY, "/y");
    manager().PushLocalEvent(edit);
    manager().PushServerEvent(ServerEvent(EV_ADD, "/y", 5));
    EXPECT_EQ(manager().GetPendingServerEvent(), 1);
    manager().Start();
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return manager().GetPendingServerEvent() == 0; })) << log_.text();
    EXPECT_NE(log_.text().find("decreasing pending event count"), std::string::npos);
}

}  // namespace
