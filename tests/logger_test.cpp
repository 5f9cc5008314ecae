/*
 * Exercises the process-wide Logger through its static calls. Initialize picks a destination and
 * reads per-component thresholds from a debug switch file, LogMsg writes a timestamped line, and
 * Destroy tears the state down. Because that state is shared, the fixture destroys it after every
 * test, and loops that start the logger again call Destroy at the end of each pass. The tests
 * cover threshold parsing, line layout, file mode, size-based rotation and where output goes when
 * the file cannot be used.
 */
#include "Logger.h"
#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class LoggerTest : public ::testing::Test {
protected:
    // Logger state is global, so each test ends by destroying it; otherwise the next test would
    // inherit the previous destination.
    void TearDown() override { Logger::Destroy(); }

    // Writes the switch text next to the log and starts file logging with it; EXPECT is used
    // because ASSERT cannot be used in a function that returns a value.
    std::string StartFileLog(const std::string& debug_switch, int rotate_count = 20) {
        std::string debug_path = dir.Write("switch.debug", debug_switch);
        std::string log_path = dir / "sync.log";
        EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, log_path, debug_path, rotate_count), 0);
        return log_path;
    }

    TestDir dir;
};

// With an empty switch file the cases show a default threshold that lets WARNING and CRIT through
// but not NOTE. A listed component gets its own level, and unlisted components keep the default.
TEST_F(LoggerTest, ThresholdsComeFromTheDebugSwitchFile) {
    struct Case {
        const char* debug_switch;
        const char* component;
        Logger::Level level;
        bool written;
    } cases[] = {
        {"", "worker_debug", Logger::WARNING, true},
        {"", "worker_debug", Logger::NOTE, false},
        {"", "worker_debug", Logger::CRIT, true},
        {"worker_debug=7\n", "worker_debug", Logger::DEBUG, true},
        {"worker_debug=7\n", "syncer_debug", Logger::DEBUG, false},
        {"channel_debug=3\n", "channel_debug", Logger::WARNING, false},
        {"channel_debug=3\n", "channel_debug", Logger::ERROR, true},
        // A rejected switch file loads nothing, not even its good lines.
        {"worker_debug=7\nbad line\n", "worker_debug", Logger::DEBUG, false},
        {"worker_debug=abc\n", "worker_debug", Logger::CRIT, false},
        {"default_component=7\n", "default_component", Logger::DEBUG, true},
    };
    for (const Case& c : cases) {
        std::string log_path = StartFileLog(c.debug_switch);
        Logger::LogMsg(c.level, c.component, "[X] unit(%d): marker\n", 1);
        Logger::Destroy();
        // Only the presence of the marker is checked, so the timestamp prefix plays no part here.
        bool written = ReadFileText(log_path).find("marker") != std::string::npos;
        EXPECT_EQ(written, c.written) << c.debug_switch << " " << c.component << " " << c.level;
        // Removing the file stops one case's marker from showing up in the next case's check.
        unlink(log_path.c_str());
    }
}

TEST_F(LoggerTest, LineCarriesTimestampThenCallerText) {
    std::string log_path = StartFileLog("");
    Logger::LogMsg(Logger::ERROR, "client_debug", "[ERROR] client(%d): Failed to load filter\n", 188);
    std::string text = ReadFileText(log_path);
    // "Jan 05 14:03:22 " is 16 bytes.
    ASSERT_GT(text.size(), 16u);
    // Fixed positions of spaces and colons check the layout of the timestamp without depending on
    // the current time.
    EXPECT_EQ(text[3], ' ');
    EXPECT_EQ(text[6], ' ');
    EXPECT_EQ(text[9], ':');
    EXPECT_EQ(text[12], ':');
    EXPECT_EQ(text.substr(16), "[ERROR] client(188): Failed to load filter\n");
}

TEST_F(LoggerTest, LogFileIsPrivate) {
    std::string log_path = StartFileLog("");
    struct stat st;
    ASSERT_EQ(stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, RotationKeepsCountMinusOneOldFiles) {
    struct Case {
        int rotate_count;
        int rotations;
        int kept;
    } cases[] = {{20, 25, 19}, {2, 5, 1}, {1, 5, 1}};
    // Every message is at least kRotateBytes long, so each LogMsg call is expected to cause
    // exactly one rotation.
    const std::string big(Logger::kRotateBytes, 'x');
    for (const Case& c : cases) {
        TestDir run_dir;
        std::string log_path = run_dir / "sync.log";
        ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log_path, "", c.rotate_count), 0);
        for (int i = 0; i < c.rotations; ++i) Logger::LogMsg(Logger::ERROR, "x", "%s\n", big.c_str());
        Logger::Destroy();
        // Worked example: a count of 20 with 25 rotations keeps _0 through _18 and nothing at _19
        // or _20. A count of 1 still keeps _0, the same as a count of 2.
        for (int i = 0; i < c.kept + 2; ++i) {
            bool exists = access((log_path + "_" + std::to_string(i)).c_str(), F_OK) == 0;
            EXPECT_EQ(exists, i < c.kept) << "N=" << c.rotate_count << " file _" << i;
        }
        // The live file exists however many rotations happened.
        EXPECT_EQ(access(log_path.c_str(), F_OK), 0);
    }
}

TEST_F(LoggerTest, ExistingBytesDoNotCountTowardsRotation) {
    std::string log_path = dir / "sync.log";
    // Five rotation sizes of old text are already present, yet the small write does not rotate;
    // only bytes written since Initialize count.
    WriteFileText(log_path, std::string(5 * Logger::kRotateBytes, 'o'));
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log_path, "", 20), 0);
    Logger::LogMsg(Logger::ERROR, "x", "small\n");
    EXPECT_NE(access((log_path + "_0").c_str(), F_OK), 0);
    Logger::LogMsg(Logger::ERROR, "x", "%s\n", std::string(Logger::kRotateBytes, 'y').c_str());
    EXPECT_EQ(access((log_path + "_0").c_str(), F_OK), 0);
}

TEST_F(LoggerTest, FailedRotationFallsBackToStandardError) {
    std::string log_path = StartFileLog("");
    // The live file vanishing makes the rename of the rotation fail.
    unlink(log_path.c_str());
    // This write crosses the limit, so the rotation is attempted and fails.
    Logger::LogMsg(Logger::ERROR, "x", "%s\n", std::string(Logger::kRotateBytes, 'y').c_str());
    ::testing::internal::CaptureStderr();
    // Capture starts only after the failed rotation, so the line checked is one written once the
    // logger has fallen back.
    Logger::LogMsg(Logger::ERROR, "x", "after rotation\n");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("after rotation"), std::string::npos);
}

TEST_F(LoggerTest, UnopenableLogFileKeepsPreviousStream) {
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_STDERR, "", "", 20), 0);
    // A file inside a directory that does not exist cannot be opened; Initialize returns -1 and
    // the earlier standard-error setup stays in effect.
    EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir / "missing/sync.log", "", 20), -1);
    ::testing::internal::CaptureStderr();
    Logger::LogMsg(Logger::ERROR, "x", "still visible\n");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("still visible"), std::string::npos);
}

TEST_F(LoggerTest, AfterDestroyMessagesGoToStandardOutput) {
    StartFileLog("");
    Logger::Destroy();
    ::testing::internal::CaptureStdout();
    // Once destroyed, the logger still prints, but on standard output.
    Logger::LogMsg(Logger::ERROR, "x", "last words\n");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("last words"), std::string::npos);
}

TEST_F(LoggerTest, PlainFunctionEntryLogsToTheSameDestination) {
    // The switch line gives the proxy component level 6, which the test expects to let INFO
    // through.
    std::string log_path = StartFileLog("proxy=6\n");
    // A variadic lambda builds a va_list, so LogMSG_c is called the way a C caller forwarding its
    // own arguments would call it.
    auto call = [](const char* format, ...) {
        va_list args;
        va_start(args, format);
        LogMSG_c(Logger::INFO, "proxy", format, args);
        va_end(args);
    };
    call("[INFO] proxy(%d): tunnel up\n", 7);
    EXPECT_NE(ReadFileText(log_path).find("[INFO] proxy(7): tunnel up"), std::string::npos);
}

}  // namespace
