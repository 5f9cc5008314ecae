#include "Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Counts how many threads entered its loop; the loop idles until stopped.
class LoopTask : public Task {
public:
    LoopTask() : Task(nullptr, nullptr) {}
    ~LoopTask() override { Stop(); }
    std::atomic<int> entered{0};

protected:
    void DoTask() override {
        ++entered;
        while (GetState() != TASK_STOPPED) Idle(1);
    }
};

TEST(Task, RunTwiceStartsOneThread) {
    LoopTask task;
    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(task.GetState(), Task::TASK_RUNNING);
    EXPECT_EQ(task.Stop(), 0);
    EXPECT_EQ(task.entered.load(), 1);
    EXPECT_EQ(task.GetState(), Task::TASK_STOPPED);
}

TEST(Task, StopOfANeverStartedTaskReturnsAtOnce) {
    LoopTask task;
    EXPECT_EQ(task.Stop(), 0);
    EXPECT_EQ(task.entered.load(), 0);
}

TEST(Task, IdsFollowConstructionOrder) {
    LoopTask first;
    LoopTask second;
    EXPECT_EQ(second.GetId(), first.GetId() + 1);
}

TEST(Task, WaitRunsItsTimeWhileRunning) {
    LoopTask task;
    task.Run();
    const auto start = Clock::now();
    EXPECT_EQ(task.Wait(1), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
}

TEST(Task, WaitEndsWhenTheTaskIsPaused) {
    LoopTask task;
    task.Run();
    std::thread pauser([&task] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        task.Pause();
    });
    const auto start = Clock::now();
    EXPECT_EQ(task.Wait(60), -1);
    pauser.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // Paused: no wait at all; after Resume it waits again.
    EXPECT_EQ(task.Wait(60), -1);
    task.Resume();
    EXPECT_EQ(task.Wait(1), 0);
}

}  // namespace
