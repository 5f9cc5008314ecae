// Scoped lock over a mutex (threads) or an open file (processes).
#pragma once

#include <mutex>

// Holds a mutex or an flock at most once: start does nothing once entered, and the destructor
// calls end, which releases only what start got.
class CriticalSection {
public:
    explicit CriticalSection(std::mutex& mutex);
    explicit CriticalSection(int fd);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void start();
    void end();

    // The static forms act directly and keep no entered state; the fd ones ignore a failed flock.
    static void lock(std::mutex& mutex);
    static void unlock(std::mutex& mutex);
    static void lock(int fd);
    static void unlock(int fd);

private:
    std::mutex* mutex_ = nullptr;
    int fd_ = -1;
    bool entered_ = false;
};
