/*
 * Drives CommandLoop with byte streams and a DaemonControl that only records its calls, so each
 * case checks which actions a byte sequence causes and in what order. The global run flag is
 * shared across tests, so it is set before each call and restored afterwards. The NativeMode tests
 * check that PidFilePath refuses session ids holding a slash or equal to '..', and that
 * WritePidFile writes the pid with mode 0644 but fails on a symlink and leaves its target
 * untouched.
 */
#include "CommandLoop.h"
#include "NativeMode.h"
#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <vector>

namespace {

class RecordingControl : public DaemonControl {
public:
    // Records the call and returns 0; the table shows nothing is acted on after byte 1, whatever
    // follows it.
    int NotifyTerminate() override {
        calls.push_back("terminate");
        return 0;
    }
    void Pause() override { calls.push_back("pause"); }
    void Resume() override { calls.push_back("resume"); }
    void ReloadServerAddress() override { calls.push_back("reload"); }

    std::vector<std::string> calls;
};

TEST(CommandLoop, ActsOnCommandBytes) {
    struct Case {
        std::string input;
        std::vector<std::string> calls;
    } cases[] = {
        {"\x03\x02\x01", {"pause", "resume", "terminate"}},
        {"\x04\x01", {"reload", "resume", "terminate"}},
        {"\n\t \x03\n\x01", {"pause", "terminate"}},        // white space is skipped
        {"\x07\x01", {"terminate"}},                          // unknown byte: logged, loop goes on
        {std::string("\x00\x01", 2), {"terminate"}},           // byte 0 is not a command
        {"\x01\x03", {"terminate"}},                          // nothing after terminate
    };
    for (const Case& c : cases) {
        // run is the global flag CommandLoop checks; each case starts it at 1 so a 0 left by
        // another test cannot end the loop early.
        run = 1;
        std::istringstream in(c.input);
        RecordingControl control;
        CommandLoop(in, control, false, 0);
        EXPECT_EQ(control.calls, c.calls);
    }
}

TEST(CommandLoop, StopFlagEndsLoopAfterNextByte) {
    // With run at 0 the loop stops after reading one byte, without acting on it; the flag is set
    // back to 1 so later tests are not cut short.
    run = 0;
    std::istringstream in("\x03");
    RecordingControl control;
    CommandLoop(in, control, false, 0);
    EXPECT_TRUE(control.calls.empty());
    run = 1;
}

TEST(NativeMode, PidFileNameRefusesPathsInSessionId) {
    EXPECT_EQ(PidFilePath("/var/run", "abc"), "/var/run/VantorelClient_abc.pid");
    // A session id with a slash, or one equal to '..', gives an empty path instead of a file name
    // outside the directory.
    EXPECT_EQ(PidFilePath("/run/x", "s/../../etc/passwd"), "");
    EXPECT_EQ(PidFilePath("/run/x", "a/b"), "");
    EXPECT_EQ(PidFilePath("/run/x", ".."), "");
}

TEST(NativeMode, PidFileIsWrittenWithoutFollowingSymlinks) {
    TestDir dir;
    std::string path = dir / "VantorelClient_s.pid";
    ASSERT_TRUE(WritePidFile(path, 4242));
    EXPECT_EQ(ReadFileText(path), "4242\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::string target = dir.Write("target", "keep");
    std::string link = dir / "VantorelClient_l.pid";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(WritePidFile(link, 1));
    EXPECT_EQ(ReadFileText(target), "keep");
}

}  // namespace
