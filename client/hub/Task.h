// One concurrent activity of the daemon: an object that owns one thread
// running its DoTask loop, with a small state (running, paused, stopped)
// that the loop polls at the top of each pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TaskManager;
class TaskContext;

class Task {
public:
    enum State : int32_t { TASK_RUNNING = 0, TASK_PAUSED = 1, TASK_STOPPED = 2 };

    // Ids are handed out in construction order, which happens on the main
    // thread before any task runs.
    static std::atomic<int> task_count;

    // `context` is the worker's mailbox; none for the other tasks.
    Task(TaskManager* manager, TaskContext* context);
    // Stops and joins a thread that still runs. A derived class whose
    // DoTask uses its own members must call Stop() in its own destructor,
    // before those members go.
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Hook run just before Run.
    virtual int Init();
    virtual int Pause();
    // Also ends a WaitMs under way: the user asks to go on, so what waits
    // for another try gets it now.
    virtual int Resume();
    // Sets stopped and joins the thread. Never from the task's own thread.
    virtual int Stop();

    // Starts the thread; 0 when it already runs, -1 when it cannot start.
    int Run();
    State GetState() const;
    void SetState(State state);
    // Interruptible wait: 0 after `seconds` of running or when a Resume
    // cuts it short, -1 as soon as the task is paused or stopped.
    int Wait(int seconds);
    // The same with a finer step, for waits that are settings.
    int WaitMs(int milliseconds);
    // Ends the current Idle early, or the next one when the loop is busy
    // (so a wake that comes just before the loop idles is not lost): there
    // is work for it. Waits of WaitMs are not shortened.
    void Wake();

    int GetId() const { return id_; }
    TaskManager* GetManager() const { return manager_; }
    TaskContext* GetContext() const { return context_; }

protected:
    // The thread body; loops read GetState() at the top of each pass.
    virtual void DoTask();
    // Sleeps up to `seconds`, returning early when the state changes: the
    // paused and idle branches of a loop use it so that Resume and Stop
    // take effect at once.
    void Idle(int seconds);
    void IdleMs(int milliseconds);

private:
    TaskManager* const manager_;
    TaskContext* const context_;
    State state_ = TASK_STOPPED;
    bool woken_ = false;
    // Counts Resume calls, so that a wait sees one that came while it ran.
    uint64_t resumes_ = 0;
    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    const int id_;
    std::thread thread_;
};
