/*
 * CriticalSection holds either a std::mutex or an exclusive flock on a descriptor between start()
 * and end(). A second start() while inside does nothing, and end() when outside does nothing. The
 * destructor releases a held lock. Helpers probe the lock from another thread or from a separate
 * open, and a forked child shows the file lock shuts out other processes. Log tests check that one
 * entry and one exit are logged at debug level, and that a failed lock is logged as an error
 * without entering.
 */
#include "CriticalSection.h"
#include "LogCapture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Whether another thread could take the mutex right now.
bool MutexIsFree(std::mutex& mutex) {
    // The probe runs on another thread, because std::mutex::try_lock by the owning thread is
    // undefined.
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) return false;
               mutex.unlock();
               return true;
           }).get();
}

// Whether a separate open of the file could take the lock right now.
bool FileIsFree(const std::string& path) {
    // A separate open has its own open file description, so its flock conflicts with the section's
    // lock even within the same process.
    int fd = open(path.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    // LOCK_NB makes flock fail at once instead of waiting when the lock is held.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

TEST(CriticalSection, MutexIsHeldBetweenStartAndEnd) {
    std::mutex mutex;
    {
        CriticalSection section(mutex);
        EXPECT_TRUE(MutexIsFree(mutex));
        section.start();
        section.start();  // entered already: no second lock, no deadlock
        EXPECT_FALSE(MutexIsFree(mutex));
        section.end();
        EXPECT_TRUE(MutexIsFree(mutex));
        section.end();  // not entered: nothing to unlock
        // The section is entered again before the scope ends, so the check below shows that the
        // destructor unlocks.
        section.start();
    }
    EXPECT_TRUE(MutexIsFree(mutex));  // released by the destructor
}

// Waits a bounded time for a child; a child still blocked then is killed.
bool WaitFor(pid_t child, int& status) {
    constexpr auto kPatience = std::chrono::seconds(10);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG polls without blocking; waitpid returns the child's pid only once it has exited.
        if (waitpid(child, &status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child still blocked is killed and reaped, so it cannot outlive the test.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

class FileLock : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.Write("lock", "");
        // This descriptor is the one the sections lock; TearDown closes it.
        fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    TestDir dir;
    std::string path;
    int fd = -1;
};

TEST_F(FileLock, ExclusiveBetweenSeparateOpens) {
    {
        CriticalSection section(fd);
        section.start();
        EXPECT_FALSE(FileIsFree(path));
        section.end();
        EXPECT_TRUE(FileIsFree(path));
        // Left entered so that the check after the scope shows the destructor releases the file
        // lock.
        section.start();
    }
    EXPECT_TRUE(FileIsFree(path));
}

TEST_F(FileLock, SerialisesProcesses) {
    const std::string marker = dir / "child-entered";
    CriticalSection section(fd);
    section.start();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file itself, so its flock conflicts with the parent's lock instead
        // of sharing it.
        int own = open(path.c_str(), O_RDWR);
        CriticalSection theirs(own);
        // This blocks until the parent calls end().
        theirs.start();
        int out = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
        // _exit skips the test framework's exit handlers in the child; status 0 means the marker
        // was created.
        _exit(out >= 0 ? 0 : 1);
    }
    // The child cannot get in while we hold the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // Releasing here is what lets the child through to create the marker.
    section.end();

    int status = 0;
    ASSERT_TRUE(WaitFor(child, status)) << "the child never got the lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(FileLock, EnteringAndLeavingAreLogged) {
    // The capture is configured with utility_debug=7, so DEBUG lines are recorded as well as
    // errors.
    LogCapture log("utility_debug=7\n");
    {
        CriticalSection section(fd);
        section.start();
        // The second start() must not log a second entry.
        section.start();
    }
    const std::string text = log.text();
    const size_t enter = text.find("[DEBUG] utility(");
    ASSERT_NE(enter, std::string::npos) << text;
    EXPECT_NE(text.find("entering critical section\n"), std::string::npos) << text;
    EXPECT_LT(text.find("entering critical section\n"), text.find("leaving critical section\n")) << text;
    // A second search, starting past the first match, must find nothing, so entering was logged
    // once.
    EXPECT_EQ(text.find("entering critical section\n", text.find("entering critical section\n") + 1),
              std::string::npos)
        << "entered twice: " << text;
}

TEST(CriticalSectionBadFd, FailedLockIsLoggedAndNotEntered) {
    LogCapture log("utility_debug=7\n");
    {
        // flock on -1 fails, so start() logs an error and does not enter, and end() has nothing to
        // leave.
        CriticalSection section(-1);
        section.start();
        section.end();
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("[ERROR] utility("), std::string::npos) << text;
    EXPECT_EQ(text.find("entering critical section"), std::string::npos) << text;
    EXPECT_EQ(text.find("leaving critical section"), std::string::npos) << text;
}

}  // namespace
