/*
 * Runs the given check on a worker thread: Run asks about the current session, stores the code for
 * TakeAnswer, then waits the interval or until SetSession, AskNow or the destructor wakes it. One
 * mutex guards the session, the flags and the answer, but the check runs without it. Start begins
 * the thread, and the destructor sets stop_, wakes the thread and joins it.
 */
#include "ServerProbe.h"

#include <chrono>

ServerProbe::ServerProbe(Check check, std::string session, int interval_ms)
    : check_(std::move(check)), interval_ms_(interval_ms), session_(std::move(session)) {}

ServerProbe::~ServerProbe() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ServerProbe::Start() { thread_ = std::thread([this]() { Run(); }); }

void ServerProbe::SetSession(const std::string& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = session;
        ask_now_ = true;
    }
    wake_.notify_all();
}

void ServerProbe::AskNow() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ask_now_ = true;
    }
    wake_.notify_all();
}

bool ServerProbe::TakeAnswer(int& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_answer_) return false;
    has_answer_ = false;
    code = answer_;
    return true;
}

void ServerProbe::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const std::string session = session_;
        // Cleared before the check, so a request made during the check stays set and the wait
        // below returns at once to ask again.
        ask_now_ = false;
        lock.unlock();
        // The exchange may take the channel's time-out: never under the lock.
        const int code = check_(session);
        lock.lock();
        answer_ = code;
        has_answer_ = true;
        wake_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this]() { return stop_ || ask_now_; });
    }
}
