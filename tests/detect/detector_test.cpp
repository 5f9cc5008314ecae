// The detector task against a stand-in event daemon on a unix socket: the
// registration it sends, the records it reads, and how it gets back to a
// daemon that was not there or went away.
#include "DaemonStartup.h"
#include "Detector.h"
#include "DetectorDoubles.h"
#include "KfsEvent.h"
#include "LogCapture.h"
#include "SocketPeer.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// A short retry ceiling keeps the reconnection tests fast.
constexpr std::chrono::milliseconds kShortRetry{20};
constexpr int kStopTimeoutMs = 5000;

// Builds one complete create-file record naming `path`, with a regular file of mode 0644 in its
// file info.
std::string Create(const std::string& path) {
    kfs_event_arg_finfo info;
    info.mode = 0100644;
    return KfsRecordWriter(FSE_CREATE_FILE, 3).AddString(path).AddFinfo(info).Finish();
}

// Lines of `text` holding `what` (and `also`, when given).
size_t CountLines(const std::string& text, const std::string& what, const std::string& also = std::string()) {
    // An empty `also` matches every line, since find of an empty string returns 0.
    size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        n += line.find(what) != std::string::npos && line.find(also) != std::string::npos;
    }
    return n;
}

// Polls `done` every 10 ms; returns false once `timeout_ms` has passed without it holding.
bool Eventually(const std::function<bool()>& done, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class DetectorTest : public ::testing::Test {
protected:
    // Each test gets its own folder holding the watch folder "w" and the socket path; the detector
    // under test creates neither.
    DetectorTest() : watch_(dir_ / "w"), socket_(dir_ / "fsevent.sock") { mkdir(watch_.c_str(), 0755); }

    // Each call builds a new Detector that pushes into the fixture's one shared sink_.
    std::unique_ptr<Detector> Make(std::chrono::milliseconds retry = kShortRetry) {
        DetectorSettings settings;
        settings.socket_path = socket_;
        settings.retry_max = retry;
        return std::make_unique<Detector>(sink_, settings);
    }

    // Reads one registration from the daemon's side of a connection.
    std::string ReadRegistration(int fd) {
        // The header is a 4-byte pid and then a 4-byte payload length, both copied in the host's
        // byte order; the payload is the registered folder. A short header returns an empty
        // string, which then fails the comparison with watch_.
        const std::string header = ReadRaw(fd, 8);
        if (header.size() != 8) return std::string();
        int32_t pid = 0;
        uint32_t length = 0;
        memcpy(&pid, header.data(), 4);
        memcpy(&length, header.data() + 4, 4);
        EXPECT_EQ(pid, getpid());
        return ReadRaw(fd, length);
    }

    // Stop must not hang, whatever the detector is waiting for.
    static void StopWithin(Detector& detector) {
        // Runs Stop on another thread, so a hang fails the assertion after 5 s.
        auto stopped = std::async(std::launch::async, [&] { return detector.Stop(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kStopTimeoutMs)), std::future_status::ready);
    }

    TestDir dir_;
    const std::string watch_;
    const std::string socket_;
    RecordingEventSink sink_;
};

TEST_F(DetectorTest, RegistersTheFolderAndPushesWhatTheDaemonReports) {
    LogCapture log("detector_debug=7\n");
    UnixListener daemon(socket_);
    auto detector = Make();
    // SetWatch returns 0 only because a listener is already on the socket; it also creates the
    // working directory with mode 0700 inside the watch folder.
    ASSERT_EQ(detector->SetWatch(watch_), 0);
    UniqueFd peer = daemon.Accept();
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(ReadRegistration(peer.get()), watch_);

    struct stat st;
    ASSERT_EQ(stat((watch_ + kWorkingDirectoryName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_EQ(detector->Run(), 0);
    const std::string first = Create(watch_ + "/a.txt"), second = Create(watch_ + "/b.txt");
    // The whole first record plus the first 11 bytes of the second: the detector must push the
    // first record and keep the partial bytes until the rest arrives.
    WriteRaw(peer.get(), first + second.substr(0, 11));
    EXPECT_TRUE(sink_.WaitForPush(EV_ADD, "/a.txt"));
    WriteRaw(peer.get(), second.substr(11));
    EXPECT_TRUE(sink_.WaitForPush(EV_ADD, "/b.txt"));
    StopWithin(*detector);
    EXPECT_EQ(sink_.Rescans(), 0);

    const std::string text = log.text();
    EXPECT_NE(text.find("start working\n"), std::string::npos);
    EXPECT_NE(text.find("stop working\n"), std::string::npos);
    EXPECT_NE(text.find("ARG_STRING: " + watch_ + "/b.txt"), std::string::npos);
}

TEST_F(DetectorTest, KeepsTryingUntilTheDaemonIsThereThenRescans) {
    LogCapture log("detector_debug=7\n");
    auto detector = Make();
    // Without a daemon SetWatch returns -1, yet Run still starts the task and keeps trying to
    // connect.
    EXPECT_EQ(detector->SetWatch(watch_), -1);
    ASSERT_EQ(detector->Run(), 0);
    // Several attempts fail meanwhile.
    ASSERT_TRUE(Eventually([&] { return CountLines(log.text(), "connect: ") >= 3; }));
    UnixListener daemon(socket_);
    UniqueFd peer = daemon.Accept();
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(ReadRegistration(peer.get()), watch_);
    ASSERT_TRUE(sink_.WaitForRescans(1));
    // The rescan after a late connection is not a full one.
    EXPECT_FALSE(sink_.Calls()[0].full);

    WriteRaw(peer.get(), Create(watch_ + "/late.txt"));
    EXPECT_TRUE(sink_.WaitForPush(EV_ADD, "/late.txt"));
    StopWithin(*detector);
    // Only the first failure in a row is an error in the log.
    EXPECT_EQ(CountLines(log.text(), "[ERROR] detector-bsd(", "connect: "), 1u) << log.text();
}

TEST_F(DetectorTest, ReconnectsWhenTheDaemonGoesAwayAndReadsAFreshStream) {
    LogCapture log;
    UnixListener daemon(socket_);
    auto detector = Make();
    ASSERT_EQ(detector->SetWatch(watch_), 0);
    UniqueFd peer = daemon.Accept();
    ReadRegistration(peer.get());
    ASSERT_EQ(detector->Run(), 0);

    // Half a record, then the daemon dies: the half is never completed by
    // the next connection's bytes.
    WriteRaw(peer.get(), Create(watch_ + "/a").substr(0, 13));
    // Closing the daemon's end drops the 13-byte partial record; only /b may be pushed afterwards,
    // which the count of 1 below checks.
    peer.reset();
    UniqueFd again = daemon.Accept();
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(ReadRegistration(again.get()), watch_);
    ASSERT_TRUE(sink_.WaitForRescans(1));
    WriteRaw(again.get(), Create(watch_ + "/b"));
    EXPECT_TRUE(sink_.WaitForPush(EV_ADD, "/b"));
    StopWithin(*detector);

    EXPECT_EQ(sink_.Pushed().size(), 1u);
    EXPECT_NE(log.text().find("event daemon is dead\n"), std::string::npos);
}

TEST_F(DetectorTest, AnInvalidRecordFromTheDaemonCostsARescanNotTheConnection) {
    LogCapture log;
    UnixListener daemon(socket_);
    auto detector = Make();
    ASSERT_EQ(detector->SetWatch(watch_), 0);
    UniqueFd peer = daemon.Accept();
    ReadRegistration(peer.get());
    ASSERT_EQ(detector->Run(), 0);
    // A record with type 11, which the detector must reject with a rescan while keeping the same
    // connection open.
    WriteRaw(peer.get(), KfsRecordWriter(11, 1).Finish());
    ASSERT_TRUE(sink_.WaitForRescans(1));
    WriteRaw(peer.get(), Create(watch_ + "/c"));
    EXPECT_TRUE(sink_.WaitForPush(EV_ADD, "/c"));
    StopWithin(*detector);
    EXPECT_EQ(log.text().find("event daemon is dead"), std::string::npos);
}

TEST_F(DetectorTest, StopsAtOnceWhileWaitingForTheDaemon) {
    LogCapture log;
    // A 60 s retry ceiling: Stop must still return within kStopTimeoutMs while the task waits
    // between attempts.
    auto detector = Make(std::chrono::milliseconds(60000));
    EXPECT_EQ(detector->SetWatch(watch_), -1);
    ASSERT_EQ(detector->Run(), 0);
    StopWithin(*detector);
}

// SetWatch is never called, so Run returns 0 and the task ends at once, logging that the watch is
// not ready.
TEST_F(DetectorTest, WithoutAFolderTheTaskEndsAtOnce) {
    LogCapture log;
    auto detector = Make();
    ASSERT_EQ(detector->Run(), 0);
    StopWithin(*detector);
    EXPECT_NE(log.text().find("watch is not ready\n"), std::string::npos);
}

// The 205-character path is longer than a unix socket address can hold, so SetWatch fails with -1
// and logs "socket path too long" rather than connecting to a shortened path.
TEST_F(DetectorTest, ASocketPathTooLongIsNotCut) {
    LogCapture log;
    DetectorSettings settings;
    settings.socket_path = "/tmp/" + std::string(200, 's');
    settings.retry_max = kShortRetry;
    Detector detector(sink_, settings);
    EXPECT_EQ(detector.SetWatch(watch_), -1);
    EXPECT_NE(log.text().find("socket path too long"), std::string::npos);
}

}  // namespace
