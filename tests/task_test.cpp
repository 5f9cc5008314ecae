/*
 * Checks Task's threading behaviour through two subclasses whose DoTask loops run until GetState
 * reports TASK_STOPPED. Each test calls Run to start the loop. It then watches atomic counters
 * that the worker thread bumps, polling them through ReachesPasses rather than reading them once.
 * The destructors call Stop so the loop is told to end before the derived members it touches are
 * destroyed. The cases pin down how Wake, Wait, WaitMs, Pause, Resume, Run and Stop interact.
 */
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

// Counts the passes of a loop that idles far longer than any test runs.
class LongIdleTask : public Task {
public:
    LongIdleTask() : Task(nullptr, nullptr) {}
    ~LongIdleTask() override { Stop(); }
    std::atomic<int> passes{0};

protected:
    void DoTask() override {
        while (GetState() != TASK_STOPPED) {
            ++passes;
            IdleMs(kLongIdleMs);
        }
    }

private:
    // Ten minutes, so a pass that ends within the 20-second deadline of ReachesPasses can only
    // have been cut short by Wake.
    static constexpr int kLongIdleMs = 600000;
};

// Whether |passes| reaches |count| within a generous deadline.
bool ReachesPasses(const std::atomic<int>& passes, int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (passes.load() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Task, WakeEndsTheIdleOfTheLoop) {
    LongIdleTask task;
    task.Run();
    ASSERT_TRUE(ReachesPasses(task.passes, 1));
    // Each Wake must cut one ten-minute idle short, moving passes from 1 to 2 and then from 2 to
    // 3.
    task.Wake();
    EXPECT_TRUE(ReachesPasses(task.passes, 2));
    task.Wake();
    EXPECT_TRUE(ReachesPasses(task.passes, 3));
}

TEST(Task, AWakeBeforeTheIdleIsNotLost) {
    LongIdleTask task;
    task.Wake();
    task.Run();
    // The first pass idles, and the earlier wake ends that idle.
    EXPECT_TRUE(ReachesPasses(task.passes, 2));
}

TEST(Task, WakeLeavesAWaitItsTime) {
    LoopTask task;
    task.Run();
    task.Wake();
    const auto start = Clock::now();
    // The Wake must not shorten this WaitMs; 290 rather than 300 leaves slack for clock
    // granularity.
    EXPECT_EQ(task.WaitMs(300), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
}

TEST(Task, RunTwiceStartsOneThread) {
    LoopTask task;
    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(task.GetState(), Task::TASK_RUNNING);
    EXPECT_EQ(task.Stop(), 0);
    // A count of 1 shows the second Run started no second loop.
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
    // Wait counts in seconds here, so Wait(1) must last at least 990 ms.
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
    // The pauser fires after 50 ms, so -1 here means Pause cut the 60-second wait short.
    EXPECT_EQ(task.Wait(60), -1);
    pauser.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // Paused: no wait at all; after Resume it waits again.
    EXPECT_EQ(task.Wait(60), -1);
    task.Resume();
    EXPECT_EQ(task.Wait(1), 0);
}

}  // namespace
