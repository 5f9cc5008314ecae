/*
 * Runs a task's DoTask on its own thread, keeping state, a resume counter and a wake flag under
 * state_mutex_. Every change notifies state_changed_, which ends the waits of WaitMs and IdleMs.
 * Run starts the thread only from the stopped state, and Stop sets stopped and joins it.
 */
#include "Task.h"

#include <chrono>
#include <system_error>

// Ids start at 0 and rise by one per constructed task.
std::atomic<int> Task::task_count{0};

Task::Task(TaskManager* manager, TaskContext* context)
    : manager_(manager), context_(context), id_(task_count++) {}

Task::~Task() { Task::Stop(); }

int Task::Init() { return 0; }

int Task::Pause() {
    SetState(TASK_PAUSED);
    return 0;
}

int Task::Resume() {
    {
        std::lock_guard<std::mutex> guard(state_mutex_);
        state_ = TASK_RUNNING;
        ++resumes_;
    }
    state_changed_.notify_all();
    return 0;
}

int Task::Stop() {
    {
        std::lock_guard<std::mutex> guard(state_mutex_);
        // Already stopped with no thread left: a second Stop, such as the destructor's after an
        // explicit one, does nothing.
        if (state_ == TASK_STOPPED && !thread_.joinable()) return 0;
        state_ = TASK_STOPPED;
    }
    state_changed_.notify_all();
    // Joining itself would throw; the loop leaves on its own.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return 0;
}

int Task::Run() {
    if (GetState() != TASK_STOPPED) return 0;
    // A thread told to stop through SetState alone is still to be joined.
    if (thread_.joinable()) thread_.join();
    SetState(TASK_RUNNING);
    try {
        thread_ = std::thread([this] { DoTask(); });
    } catch (const std::system_error&) {
        // std::thread throws this when no thread can be made; going back to stopped lets a later
        // Run try again.
        SetState(TASK_STOPPED);
        return -1;
    }
    return 0;
}

Task::State Task::GetState() const {
    std::lock_guard<std::mutex> guard(state_mutex_);
    return state_;
}

void Task::SetState(State state) {
    {
        std::lock_guard<std::mutex> guard(state_mutex_);
        state_ = state;
    }
    state_changed_.notify_all();
}

int Task::Wait(int seconds) { return seconds <= 0 ? 0 : WaitMs(seconds * 1000); }

int Task::WaitMs(int milliseconds) {
    if (milliseconds <= 0) return 0;
    std::unique_lock<std::mutex> lock(state_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Snapshot of the counter: a Resume during the wait raises resumes_ and ends it with 0 while
    // the state stays running.
    const uint64_t resumes = resumes_;
    state_changed_.wait_until(lock, deadline, [this, resumes] { return state_ != TASK_RUNNING || resumes_ != resumes; });
    return state_ != TASK_RUNNING ? -1 : 0;
}

void Task::Idle(int seconds) { IdleMs(seconds * 1000); }

void Task::IdleMs(int milliseconds) {
    std::unique_lock<std::mutex> lock(state_mutex_);
    const State entered = state_;
    state_changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this, entered] { return state_ != entered || woken_; });
    // Cleared after each idle: a Wake that came while the loop was busy left woken_ set, so the
    // next Idle returns at once and consumes it.
    woken_ = false;
}

void Task::Wake() {
    {
        std::lock_guard<std::mutex> guard(state_mutex_);
        woken_ = true;
    }
    state_changed_.notify_all();
}

void Task::DoTask() {}
