// A worker hands a failing path back: the event waits out its wait outside
// the queues and the registry, comes back behind what was queued meanwhile
// (or at once with news for its path), keeps what its rounds counted, and a
// server event stays pending all along. Set-aside events come back on the
// exception list's own rounds.
#include "ExcepList.h"
#include "FileOp.h"
#include "TaskManager.h"
#include "TaskManagerDoubles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kShortWaitMs = 50;
constexpr int kLongWaitMs = 60000;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls |condition| for up to a second.
template <typename Condition>
bool PollUntil(Condition condition) {
    constexpr int kPolls = 100;
    for (int i = 0; i < kPolls; ++i) {
        if (condition()) return true;
        SleepMs(10);
    }
    return false;
}

RetryState Rounds(int attempts, int rounds) {
    RetryState state;
    state.attempts = attempts;
    state.rounds = rounds;
    return state;
}

// The path the next pull gives worker 0, or "none".
std::string NextPath(TaskManager& manager, const Task* worker, int* count = nullptr) {
    Event local, server;
    const int given = manager.PullEvent(local, server, worker);
    if (count) *count = given;
    if (given == 0) return "none";
    return server.IsEmpty() ? local.path : server.path;
}

TEST(TaskManagerRetry, AHandedBackEventWaitsBehindNewWorkAndKeepsItsRounds) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    Event first = LocalEvent(EV_ADD, "/stuck");
    manager.PushLocalEvent(first);
    ASSERT_EQ(NextPath(manager, worker), "/stuck");
    ASSERT_EQ(manager.DeferEvent(first, Rounds(2, 1), kShortWaitMs, worker), 0);
    EXPECT_EQ(manager.HolderOf("/stuck"), -1);
    EXPECT_NE(manager.GetStatus(), TaskManager::STATUS_UPTODATE);

    Event other = LocalEvent(EV_ADD, "/other");
    manager.PushLocalEvent(other);
    EXPECT_EQ(NextPath(manager, worker), "/other");
    EXPECT_EQ(manager.DoneEvent(other), 0);
    EXPECT_EQ(NextPath(manager, worker), "none");

    SleepMs(kShortWaitMs * 2);
    ASSERT_EQ(NextPath(manager, worker), "/stuck");
    EXPECT_EQ(manager.RetryStateOf("/stuck").attempts, 2);
    EXPECT_EQ(manager.RetryStateOf("/stuck").rounds, 1);
    // Done: the next failure of the path starts counting anew.
    EXPECT_EQ(manager.DoneEvent(first), 0);
    EXPECT_EQ(manager.RetryStateOf("/stuck").attempts, 0);
    EXPECT_EQ(manager.GetStatus(), TaskManager::STATUS_UPTODATE);
}

TEST(TaskManagerRetry, NewsForAWaitingPathBringsItBackAtOnceWithTheNews) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    Event upload = LocalEvent(EV_MODIFY, "/a");
    manager.PushLocalEvent(upload);
    ASSERT_EQ(NextPath(manager, worker), "/a");
    ASSERT_EQ(manager.DeferEvent(upload, Rounds(1, 1), kLongWaitMs, worker), 0);

    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/a", 7));
    int count = 0;
    EXPECT_EQ(NextPath(manager, worker, &count), "/a");
    // Both sides of the path together, for the conflict check.
    EXPECT_EQ(count, 2);
}

TEST(TaskManagerRetry, AWaitingServerEventStaysPendingUntilItIsDone) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/s", 1));
    ASSERT_EQ(NextPath(manager, worker), "/s");
    ASSERT_EQ(manager.DeferEvent(ServerEvent(EV_MODIFY, "/s", 1), Rounds(1, 1), kLongWaitMs, worker), 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);

    // A newer server event for it takes its place and its count.
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/s", 2));
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);
    Event local, server;
    ASSERT_EQ(manager.PullEvent(local, server, worker), 1);
    EXPECT_EQ(server.sync_id, 2u);
    EXPECT_EQ(manager.DoneEvent(server), 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
}

TEST(TaskManagerRetry, NewsInTheMailboxKeepsThePathWithTheWorker) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    Event first = LocalEvent(EV_MODIFY, "/a");
    manager.PushLocalEvent(first);
    ASSERT_EQ(NextPath(manager, worker), "/a");
    Event newer = LocalEvent(EV_MODIFY, "/a");
    manager.PushLocalEvent(newer);
    EXPECT_EQ(manager.DeferEvent(first, Rounds(1, 1), kShortWaitMs, worker), -1);
    EXPECT_EQ(manager.HolderOf("/a"), 0);
}

TEST(TaskManagerRetry, SetAsideEventsComeBackOnTheListsRoundsUntilTheirPathSynced) {
    ManagerSetup setup(1, nullptr, "excep_retry_ms=" + std::to_string(kShortWaitMs) + "\n");
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    manager.Start();
    Event kept = LocalEvent(EV_ADD, "/x", EV_FLAG_EXCEPTION);
    manager.AddEventToExcepList(kept);
    EXPECT_EQ(NextPath(manager, worker), "none");

    ASSERT_TRUE(PollUntil([&] { return NextPath(manager, worker) == "/x"; }));
    // Synced this time: the entry goes and no later round brings it back.
    manager.DropFromExcepList("/x");
    EXPECT_EQ(manager.DoneEvent(kept), 0);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "");
    SleepMs(kShortWaitMs * 4);
    EXPECT_EQ(NextPath(manager, worker), "none");
}

}  // namespace
