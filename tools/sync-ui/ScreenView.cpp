/*
 * Draws the interactive screen with ncurses and turns single keys into commands. Open creates a
 * screen with newterm and hands it to a private constructor. That constructor makes input
 * unbuffered, unechoed and non-blocking, so ReadInput can drain every waiting key without
 * blocking. Show redraws from scratch on each call: the summary from the top, the recent files
 * down to just above a two-row footer, then the last notice and the key line. Notice only stores
 * its text, which appears at the next Show.
 */
#include "ScreenView.h"

#include "DisplayText.h"
#include "ProductVersion.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

constexpr int kLabelWidth = 10;
// The longest event label ("changed on the server") and a blank.
constexpr int kTypeWidth = 22;
// The footer: the notice line and the key line.
constexpr int kFooterRows = 2;

std::string Labelled(const char* label, const std::string& value) {
    std::string text = std::string(" ") + label;
    // Pads or cuts the label to kLabelWidth characters, so every value starts in the same column;
    // " Progress" (9) gets one blank.
    text.resize(kLabelWidth, ' ');
    return text + value;
}

std::string ClockText(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[16];
    strftime(text, sizeof(text), "%H:%M:%S", &local);
    return text;
}

std::string DaemonText(const SyncState& state) {
    // Checked in this order: a daemon that is not running shows how it ended, and then a pid of
    // zero or less reads as not started.
    if (!state.running()) return state.exit_text();
    if (state.pid() <= 0) return "not started";
    return "running (pid " + std::to_string(state.pid()) + ")";
}

}  // namespace

std::unique_ptr<ScreenView> ScreenView::Open(Header header, std::string& error) {
    // Unlike initscr, newterm returns instead of ending the program when it
    // does not know the terminal.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        const char* term = getenv("TERM");
        error = std::string("cannot drive the terminal (TERM=") + (term != nullptr ? term : "") +
                "); use --plain for line mode";
        return nullptr;
    }
    return std::unique_ptr<ScreenView>(new ScreenView(std::move(header), screen));
}

ScreenView::ScreenView(Header header, SCREEN* screen) : header_(std::move(header)), screen_(screen) {
    set_term(screen_);
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
}

ScreenView::~ScreenView() {
    // endwin gives the terminal back before the screen is freed.
    endwin();
    delscreen(screen_);
}

int ScreenView::InputFd() const { return STDIN_FILENO; }

std::vector<UiCommand> ScreenView::ReadInput() {
    std::vector<UiCommand> commands;
    // With nodelay set, getch returns ERR as soon as no key is waiting, so the loop empties the
    // queue and returns at once.
    for (int key = getch(); key != ERR; key = getch()) {
        const UiCommand command = CommandForKey(key);
        if (command != UiCommand::kNone) commands.push_back(command);
    }
    return commands;
}

void ScreenView::Notice(SyncState::NoticeKind kind, const std::string& text) {
    // The state, the files, the progress and the failing paths have their
    // own place on the screen; the notice line keeps what has none.
    switch (kind) {
    case SyncState::NoticeKind::kInfo:
    case SyncState::NoticeKind::kProblem:
    case SyncState::NoticeKind::kError:
        last_notice_ = ClockText(time(nullptr)) + "  " + text;
        break;
    default:
        break;
    }
}

int ScreenView::Line(int row, const std::string& text) const {
    // Rows past the bottom are counted but not drawn, so callers can go on adding lines without
    // checking.
    if (row >= LINES) return row + 1;
    mvaddnstr(row, 0, text.c_str(), COLS);
    return row + 1;
}

int ScreenView::DrawSummary(int row, const SyncState& state) const {
    attron(A_BOLD);
    row = Line(row, std::string(" sync-ui ") + kSyncVersion);
    attroff(A_BOLD);
    row = Line(row, Labelled("Folder", DisplayText(header_.folder)));
    row = Line(row, Labelled("Server", DisplayText(header_.server)));
    row = Line(row, Labelled("Daemon", DaemonText(state)));
    attron(A_BOLD);
    row = Line(row, Labelled("State", state.StateText()));
    attroff(A_BOLD);
    row = Line(row, Labelled("Progress", state.has_progress() ? state.progress().Text() : "unknown"));
    row = Line(row, Labelled("Error", state.ErrorText()));
    return Line(row, Labelled("Failing", state.FailingText()));
}

int ScreenView::DrawRecentFiles(int row, int last_row, const SyncState& state) const {
    // row + 1 leaves one blank row under the summary.
    row = Line(row + 1, " Recent files");
    // The "none yet" line is drawn only if a row is left for it.
    if (state.recent_files().empty() && row <= last_row) return Line(row, "   none yet");
    for (const SyncState::FileEntry& file : state.recent_files()) {
        if (row > last_row) break;
        std::string type = SyncState::EventTypeText(file.type);
        type.resize(kTypeWidth, ' ');
        row = Line(row, "   " + ClockText(file.when) + "  " + type + DisplayText(file.path));
    }
    return row;
}

void ScreenView::DrawFooter(const SyncState& state) const {
    Line(LINES - 2, " " + last_notice_);
    // An ended daemon leaves only the key to leave.
    const char* keys = state.running() ?  " p pause   r resume   l reload server address   x problems   q quit"
                                       : " q leave";
    attron(A_REVERSE);
    Line(LINES - 1, keys);
    attroff(A_REVERSE);
}

void ScreenView::Show(const SyncState& state) {
    erase();
    const int row = DrawSummary(0, state);
    // With 24 lines, recent files may fill rows up to 21, which leaves rows 22 and 23 for the
    // notice and the keys.
    DrawRecentFiles(row, LINES - kFooterRows - 1, state);
    DrawFooter(state);
    refresh();
}
