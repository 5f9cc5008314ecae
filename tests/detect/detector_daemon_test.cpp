// sync-daemon with fsevent-daemon, both as child processes: local changes
// in the watch folder reach the task manager, seen from outside in the
// file-status database and the log.
#include "DaemonProcess.h"
#include "DaemonStartup.h"
#include "FseventDaemon.h"
#include "SqlProbe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStarted = "main thread starts receiving events";
constexpr const char* kSyncing = "2";
constexpr int kWaitMs = 10000;

std::string Conf(const FseventDaemonProcess& events) {
    return "fsevent_socket=\"" + events.socket_path() + "\"\nfsevent_retry_ms=100\n";
}

const char* const kDebugSwitch = "client_debug=7\nclient_task_mgr_debug=7\ndetector_debug=7\n";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The UI's view of a path: its row in the file-status database.
std::string SyncStatus(const DaemonLayout& layout, const std::string& relative) {
    return SqlProbe(layout.db() + "/file-status.sqlite")
        .Value("SELECT syncStatus FROM fstatinfo WHERE path = '" + layout.watch() + relative + "'");
}

bool WaitForStatus(const DaemonLayout& layout, const std::string& relative, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (SyncStatus(layout, relative) != status) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Writes probe files into `dir` until the detector logs one of them: from
// then on changes in `dir` are seen.
bool WaitUntilSeen(const DaemonLayout& layout, const std::string& dir) {
    constexpr int kProbeWaitMs = 200;
    for (int probe = 0; probe * kProbeWaitMs < kWaitMs; ++probe) {
        const std::string path = dir + "/probe-" + std::to_string(probe);
        WriteFileText(path, "");
        if (WaitForText(layout.log_path(), "ARG_STRING: " + path + "\n", kProbeWaitMs)) return true;
    }
    return false;
}

// Whether the task manager queued |event| or handed it to the worker
// holding its path.
bool WaitUntilHandedOn(const DaemonLayout& layout, const std::string& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        const std::string log = layout.log();
        if (log.find("push local event: " + event) != std::string::npos) return true;
        for (size_t at = log.find("handed to worker "); at != std::string::npos; at = log.find("handed to worker ", at + 1)) {
            if (log.compare(log.find(": ", at) + 2, event.size(), event) == 0) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool WaitForCount(const FseventDaemonProcess& events, const std::string& text, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (events.CountInLog(text) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(DetectorDaemon, LocalChangesReachTheTaskManager) {
    FseventDaemonProcess events;
    ASSERT_TRUE(events.Start());
    DaemonLayout layout(Conf(events), kDebugSwitch);
    const std::string watch = layout.watch();
    fs::create_directories(layout.dir() / "outside/tree/sub");
    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    ASSERT_TRUE(events.WaitForLog("watches '" + watch + "'"));

    struct stat st;
    ASSERT_EQ(stat((watch + kWorkingDirectoryName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The working directory is watched before a worker installs anything.
    ASSERT_TRUE(WaitUntilSeen(layout, watch + kWorkingDirectoryName));

    WriteFileText(watch + "/new.txt", "hello");
    fs::create_directory(watch + "/dir");
    EXPECT_TRUE(WaitForStatus(layout, "/new.txt", kSyncing));
    EXPECT_TRUE(WaitForStatus(layout, "/dir", kSyncing));

    fs::rename(watch + "/new.txt", watch + "/renamed.txt");
    EXPECT_TRUE(WaitForStatus(layout, "/renamed.txt", kSyncing));
    // Queued, or handed straight to a worker already busy with the path.
    EXPECT_TRUE(WaitUntilHandedOn(layout, "Event<EV_REMOVE>: [0] /new.txt (local,file)"));

    // A directory moved in is handed to the expander.
    fs::rename(layout.dir() / "outside/tree", watch + "/tree");
    EXPECT_TRUE(WaitForText(layout.log_path(), "PushExpandEvent: Event<EV_ADD>: [0] /tree (local,dir,expand)"));

    // A worker's install is no local change.
    const std::string temp = watch + kWorkingDirectoryName + "/9.temp";
    WriteFileText(temp, "from the server");
    fs::rename(temp, watch + "/installed.txt");
    WriteFileText(watch + "/marker", "");
    EXPECT_TRUE(WaitForStatus(layout, "/marker", kSyncing));
    EXPECT_EQ(SyncStatus(layout, "/installed.txt"), "<no row>");

    daemon.Send("\x01");
    EXPECT_EQ(daemon.WaitExit(), 0);
    const std::string log = layout.log();
    EXPECT_EQ(log.find("/installed.txt (local"), std::string::npos);
    EXPECT_EQ(log.find(".ZevolanWorkingDirectory/9.temp (local"), std::string::npos);
    EXPECT_NE(log.find("Detector<"), std::string::npos);
    EXPECT_NE(log.find("> stop working\n"), std::string::npos);
    EXPECT_EQ(log.find("connect: "), std::string::npos);
}

TEST(DetectorDaemon, RegistersWhenTheEventDaemonComesAndAgainAfterItRestarts) {
    FseventDaemonProcess events;
    DaemonLayout layout(Conf(events), "client_debug=7\ndetector_debug=6\n");
    const std::string watch = layout.watch();
    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    EXPECT_TRUE(WaitForText(layout.log_path(), "connect: "));

    ASSERT_TRUE(events.Start());
    ASSERT_TRUE(events.WaitForLog("watches '" + watch + "'"));
    ASSERT_TRUE(WaitForText(layout.log_path(), "registered '" + watch + "' with the event daemon"));
    WriteFileText(watch + "/first.txt", "1");
    EXPECT_TRUE(WaitForStatus(layout, "/first.txt", kSyncing));

    // Gone without a word; a change made meanwhile is left to the rescan
    // asked for once the daemon is back.
    events.Kill();
    EXPECT_TRUE(WaitForText(layout.log_path(), "event daemon is dead\n"));
    WriteFileText(watch + "/meanwhile.txt", "2");
    ASSERT_TRUE(events.Start());
    // Its log goes on from the first run: the second registration.
    ASSERT_TRUE(WaitForCount(events, "watches '" + watch + "'", 2));
    EXPECT_TRUE(WaitForText(layout.log_path(), "event daemon was away\n"));
    EXPECT_EQ(Count(layout.log(), "rescanning the watch folder"), 2u);
    WriteFileText(watch + "/after.txt", "3");
    EXPECT_TRUE(WaitForStatus(layout, "/after.txt", kSyncing));

    daemon.Send("\x01");
    EXPECT_EQ(daemon.WaitExit(), 0);
    // Failed attempts while the daemon was away are errors once per absence.
    size_t errors = 0;
    std::istringstream lines(layout.log());
    for (std::string line; std::getline(lines, line);) {
        errors += line.find("[ERROR]") != std::string::npos && line.find("connect: ") != std::string::npos;
    }
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 2u);
}

}  // namespace
