/*
 * Implements the line mode's view. Each notice is written as one time-stamped line and flushed at
 * once. Standard input is read in chunks and split at newlines into commands. ReadInput keeps the
 * unfinished tail of a line in partial_line_ between calls, so a command split over two reads is
 * still parsed whole. When input ends or fails, the pending tail is parsed and InputFd becomes -1.
 */
#include "PlainView.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr size_t kReadChunk = 1024;
// No command is longer; a longer line is refused whole.
constexpr size_t kMaxCommandLine = 256;

std::string LocalTimeNow() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

PlainView::PlainView(FILE* out, int input_fd) : out_(out), input_fd_(input_fd) {}

void PlainView::Notice(SyncState::NoticeKind, const std::string& text) {
    fprintf(out_, "%s %s\n", LocalTimeNow().c_str(), text.c_str());
    fflush(out_);
}

void PlainView::TakeLine(const std::string& line, std::vector<UiCommand>& commands) {
    const UiCommand command = ParseCommandLine(line);
    if (command == UiCommand::kUnknown) {
        Notice(SyncState::NoticeKind::kProblem, "unknown command; the commands are " + std::string(kCommandNames));
        return;
    }
    if (command != UiCommand::kNone) commands.push_back(command);
}

std::vector<UiCommand> PlainView::ReadInput() {
    std::vector<UiCommand> commands;
    char buffer[kReadChunk];
    ssize_t n;
    do {
        // Retried after a signal interrupts the read, so an interruption is not taken for the end
        // of input.
        n = read(input_fd_, buffer, sizeof(buffer));
    } while (n < 0 && errno == EINTR);
    // Zero (end of input) and a read error both end the commands for good; a last line with no
    // newline is still taken unless it was over-long.
    if (n <= 0) {
        if (!partial_line_.empty() && !discarding_) TakeLine(partial_line_, commands);
        partial_line_.clear();
        input_fd_ = -1;
        return commands;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
            if (discarding_) {
                Notice(SyncState::NoticeKind::kProblem, "command line too long; ignored");
            } else {
                TakeLine(partial_line_, commands);
            }
            partial_line_.clear();
            discarding_ = false;
        } else if (!discarding_) {
            partial_line_.push_back(c);
            // For example, 257 characters with no newline yet: the rest up to the next newline is
            // skipped, and one notice reports the line.
            if (partial_line_.size() > kMaxCommandLine) {
                partial_line_.clear();
                discarding_ = true;
            }
        }
    }
    return commands;
}
