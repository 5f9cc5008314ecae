// What the UI makes of the reports and of the user's commands: the state
// line, the last error, the recent files and the lines it tells.
#include "DisplayText.h"
#include "Event.h"
#include "SyncState.h"
#include "UiChannelFormat.h"
#include "UiCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SyncStateTest : public ::testing::Test {
protected:
    SyncStateTest()
        : state_([this](SyncState::NoticeKind, const std::string& text) { told_.push_back(text); }) {
        state_.DaemonStarted(42);
        state_.Registered();
        // Clearing here drops the start-up and registration lines, so each test starts registered,
        // with no status yet and an empty told_.
        told_.clear();
    }

    SyncState state_;
    std::vector<std::string> told_;
};

TEST_F(SyncStateTest, StatusesChangeTheStateAndAreToldOnce) {
    EXPECT_EQ(state_.StateText(), "registered, waiting for the server to answer");
    // Two reports of 10 in a row produce one "state: syncing" line: a status is told only when the
    // state line changes. The unknown 99 leaves "up to date" in place and is told once as ignored.
    state_.StatusReceived(10);
    state_.StatusReceived(10);
    state_.StatusReceived(11);
    EXPECT_EQ(state_.StateText(), "up to date");
    state_.StatusReceived(99);
    EXPECT_EQ(state_.StateText(), "up to date");
    EXPECT_EQ(told_, (std::vector<std::string>{"state: syncing", "state: up to date",
                                               "status 99 is not one the UI knows; ignored"}));
}

// The daemon does not report its pause: the UI keeps it from the user's
// command until the user resumes, whatever statuses arrive meanwhile.
TEST_F(SyncStateTest, PausedHoldsUntilTheUserResumes) {
    state_.StatusReceived(10);
    state_.PausedByUser();
    // This status is kept but not shown or told while paused; on resume the line shows it, which
    // is why told_ has no "up to date" until after "state: paused".
    state_.StatusReceived(11);
    EXPECT_EQ(state_.StateText(), "paused");
    state_.ResumedByUser();
    EXPECT_EQ(state_.StateText(), "up to date");
    EXPECT_EQ(told_, (std::vector<std::string>{"state: syncing", "state: paused", "state: up to date"}));
}

TEST_F(SyncStateTest, LastErrorShowsTheDaemonsTextUntilClearedOrResumed) {
    EXPECT_EQ(state_.ErrorText(), "none");
    // A repeated code is told once. Each new code tells two lines: the error and the state line it
    // leads to.
    state_.ErrorReceived(-2);
    state_.ErrorReceived(-2);
    EXPECT_EQ(state_.ErrorText(), "-2 I/O error");
    state_.ErrorReceived(-6);
    EXPECT_EQ(state_.ErrorText(), "-6 Authentication failure");
    // Code 0 clears the error. No status has arrived yet, so the state line falls back to the
    // registered text.
    state_.ErrorReceived(0);
    EXPECT_EQ(state_.ErrorText(), "none");
    state_.ErrorReceived(-17);
    // The daemon forgets its last error on resume and reports it again if
    // it persists.
    state_.ResumedByUser();
    EXPECT_EQ(state_.ErrorText(), "none");
    // A positive report is not an error code: it is told as ignored and changes neither the error
    // nor the state.
    state_.ErrorReceived(5);
    EXPECT_EQ(told_, (std::vector<std::string>{"error: -2 I/O error", "state: cannot reach the server the server",
                                               "error: -6 Authentication failure",
                                               "state: the server refused the session", "error: cleared",
                                               "state: registered, waiting for the server to answer",
                                               "error: -17 Sync Folder is miss", "state: watch folder missing: ",
                                               "state: registered, waiting for the server to answer",
                                               "error report 5 is not an error code; ignored"}));
}

TEST_F(SyncStateTest, ConnectedOnlyOnTheServersWord) {
    state_.SetPlaces("127.0.0.1:47001", "/w");
    EXPECT_EQ(state_.StateText(), "registered, waiting for the server to answer");
    // The server's answer of 0 gives "connected" only while no status is known. After status 11, a
    // later answer of 0 shows "up to date" again.
    state_.ServerAnswered(0);
    EXPECT_EQ(state_.StateText(), "connected");
    state_.StatusReceived(11);
    state_.ServerAnswered(-2);
    EXPECT_EQ(state_.StateText(), "cannot reach the server 127.0.0.1:47001");
    state_.ServerAnswered(-6);
    EXPECT_EQ(state_.StateText(), "the server refused the session");
    state_.ServerAnswered(0);
    EXPECT_EQ(state_.StateText(), "up to date");
}

// While an error keeps the daemon from syncing, the state line says what
// is wrong in words instead of what the daemon last reported; an error of
// one entry leaves it alone.
TEST_F(SyncStateTest, AnErrorThatBlocksSyncingReplacesUpToDate) {
    state_.SetPlaces("127.0.0.1:47001", "/home/u/Sync");
    state_.StatusReceived(11);
    // The cases run in order without a reset, so each error replaces the one before it. For
    // example, -8 after -7 takes the line back to "up to date". Each row is checked twice: once
    // right after the error, and again after a status 11, to show that a status never overrides a
    // blocking error.
    const struct {
        int32_t code;
        const char* state;
    } cases[] = {
        {-2, "cannot reach the server 127.0.0.1:47001"},
        {-9, "cannot reach the server 127.0.0.1:47001"},
        {-6, "the server refused the session"},
        {-13, "the server refused the account's password"},
        {-17, "watch folder missing: /home/u/Sync"},
        {-15, "the account's quota on the server is used up"},
        {-7, "not syncing: -7 Server error"},
        {-8, "up to date"},
        {-11, "up to date"},
        {0, "up to date"},
    };
    for (const auto& c : cases) {
        state_.ErrorReceived(c.code);
        EXPECT_EQ(state_.StateText(), c.state) << c.code;
        state_.StatusReceived(11);
        EXPECT_EQ(state_.StateText(), c.state) << "a later status of " << c.code;
    }
    // Pausing wins over an error that blocks syncing: the line says "paused" even while -17 holds.
    state_.ErrorReceived(-17);
    state_.PausedByUser();
    EXPECT_EQ(state_.StateText(), "paused");
}

TEST_F(SyncStateTest, RecentFilesKeepTheNewestFirstAndShowControlBytesEscaped) {
    // The list ends with kRecentFiles + 6 entries and keeps the newest kRecentFiles. The six
    // oldest, /f0 to /f5, are dropped, so /f6 is last whatever the capacity is.
    for (size_t i = 0; i < SyncState::kRecentFiles + 5; ++i) {
        state_.FileEventReceived(EV_ADD, "/f" + std::to_string(i), static_cast<time_t>(i));
    }
    state_.FileEventReceived(EV_REMOVE, "/evil\x1b[2Jname", 100);
    ASSERT_EQ(state_.recent_files().size(), SyncState::kRecentFiles);
    // The stored path keeps its raw bytes. Only the told line escapes them, with the escape byte
    // shown as \x1b.
    EXPECT_EQ(state_.recent_files().front().path, "/evil\x1b[2Jname");
    EXPECT_EQ(state_.recent_files().back().path, "/f6");
    EXPECT_EQ(told_.back(), "file: remove /evil\\x1b[2Jname");
}

// Each kind with its side; a type without a side (an older daemon) keeps
// its old word, and what the UI does not know is "other".
TEST(SyncStateLabels, EachKindAndSideHasItsWords) {
    const struct {
        int32_t type;
        const char* label;
    } cases[] = {
        {EV_ADD | UiChannel::kAppliedHere, "added here"},
        {EV_MODIFY | UiChannel::kAppliedHere, "changed here"},
        {EV_REMOVE | UiChannel::kAppliedHere, "removed here"},
        {EV_ADD | UiChannel::kAppliedOnServer, "added on the server"},
        {EV_MODIFY | UiChannel::kAppliedOnServer, "changed on the server"},
        {EV_REMOVE | UiChannel::kAppliedOnServer, "removed on the server"},
        {EV_ADD, "add"},
        {EV_MODIFY, "modify"},
        {EV_REMOVE, "remove"},
        {EV_RENAME, "rename"},
        {EV_RENAME | UiChannel::kAppliedHere, "other"},
        {EV_ADD | UiChannel::kDirectionMask, "other"},
        {UiChannel::kConflictCopyType, "other"},
        {UiChannel::kAppliedHere, "other"},
    };
    // EventTypeText returns a C string, so STREQ compares the text rather than the pointers.
    // Rename with a side, both side bits together, and a bare side bit all give "other".
    for (const auto& c : cases) EXPECT_STREQ(SyncState::EventTypeText(c.type), c.label) << c.type;
}

TEST_F(SyncStateTest, StoppingAndExitEndTheStates) {
    state_.PausedByUser();
    state_.StopRequested();
    EXPECT_EQ(state_.StateText(), "stopping");
    // After StopRequested, neither a status nor a pause changes the line: only "stopping" and then
    // "stopped" follow.
    state_.StatusReceived(10);  // a late report changes nothing now
    state_.TerminationReceived();
    // The exit text is told exactly as passed and is followed by "state: stopped". running() is
    // false after it.
    state_.DaemonExited("sync-daemon exited with status 0");
    EXPECT_FALSE(state_.running());
    EXPECT_EQ(state_.StateText(), "stopped");
    EXPECT_EQ(told_, (std::vector<std::string>{"state: paused", "state: stopping", "daemon is shutting down",
                                               "sync-daemon exited with status 0", "state: stopped"}));
}

TEST_F(SyncStateTest, ProgressIsToldWhenItChanges) {
    SyncProgress idle;
    // An idle progress equal to the starting one tells nothing. A busy progress read twice in a
    // row is told once.
    state_.ProgressRead(idle);  // nothing to tell at first
    SyncProgress busy;
    busy.syncing = 2;
    state_.ProgressRead(busy);
    state_.ProgressRead(busy);
    state_.ProgressRead(idle);
    EXPECT_EQ(told_, (std::vector<std::string>{"progress: 0 of 2 done (2 syncing)", "progress: nothing syncing"}));
}

TEST(DisplayText, EscapesWhatWouldSteerATerminal) {
    EXPECT_EQ(DisplayText("plain/r\xc3\xa9sum\xc3\xa9"), "plain/r\xc3\xa9sum\xc3\xa9");
    // The explicit length of 8 keeps the embedded NUL and the final 'd'. Control bytes, including
    // 0x7f and NUL, become \x with two lowercase hex digits.
    EXPECT_EQ(DisplayText(std::string("a\nb\tc\x7f\0d", 8)), "a\\x0ab\\x09c\\x7f\\x00d");
    // The backslash is doubled, so an escaped byte cannot be confused with a literal backslash
    // followed by an x in a name.
    EXPECT_EQ(DisplayText("back\\slash"), "back\\\\slash");
}

TEST(UiCommand, LinesAndKeys) {
    struct Case {
        const char* line;
        UiCommand command;
    };
    // Lines are trimmed of spaces, CR and LF. Blank lines give kNone, while wrong case ("PAUSE")
    // and prefixes ("pa") give kUnknown.
    const Case cases[] = {
        {"pause", UiCommand::kPause}, {" p \r\n", UiCommand::kPause}, {"resume", UiCommand::kResume},
        {"r", UiCommand::kResume},    {"reload", UiCommand::kReload}, {"l", UiCommand::kReload},
        {"quit", UiCommand::kQuit},   {"q", UiCommand::kQuit},        {"", UiCommand::kNone},
        {"   ", UiCommand::kNone},    {"PAUSE", UiCommand::kUnknown}, {"pa", UiCommand::kUnknown},
        {"x", UiCommand::kProblems},  {"problems", UiCommand::kProblems}, {"z", UiCommand::kUnknown},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCommandLine(c.line), c.command) << "'" << c.line << "'";
    // Keys differ from lines: 'Q' is accepted, and an unmapped key gives kNone instead of
    // kUnknown.
    EXPECT_EQ(CommandForKey('p'), UiCommand::kPause);
    EXPECT_EQ(CommandForKey('Q'), UiCommand::kQuit);
    EXPECT_EQ(CommandForKey('x'), UiCommand::kProblems);
    EXPECT_EQ(CommandForKey('z'), UiCommand::kNone);
}

}  // namespace
