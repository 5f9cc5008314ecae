/*
 * Reads setup answers from a stream. The constructor decides once whether the input is a terminal.
 * Ask and AskSecret print a prompt only in that case, and both read through ReadLine. AskSecret
 * also turns echo off with NoEcho for the length of its read.
 */
#include "AnswerReader.h"

#include <termios.h>
#include <unistd.h>

namespace {

// Echo off while it lives.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        // If the settings cannot be read, active_ stays false and the destructor leaves the
        // terminal alone. TCSAFLUSH also discards input typed before the switch.
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

AnswerReader::AnswerReader(FILE* in, FILE* out) : in_(in), out_(out), interactive_(isatty(fileno(in)) != 0) {}

// A last line without a line feed still counts. False comes only when the end of the stream is
// reached before any byte, so a bare "\n" returns true with an empty line.
bool AnswerReader::ReadLine(std::string& line) {
    line.clear();
    for (int c = fgetc(in_); c != EOF; c = fgetc(in_)) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return !line.empty();
}

bool AnswerReader::Ask(const std::string& question, const std::string& fallback, std::string& answer) {
    if (interactive_) {
        fprintf(out_, "%s%s: ", question.c_str(), fallback.empty() ? "" : (" [" + fallback + "]").c_str());
        fflush(out_);
    }
    if (!ReadLine(answer)) {
        // The end of a script's answers takes the defaults that remain.
        answer = fallback;
        return !fallback.empty();
    }
    // Stripping the carriage return lets answers piped in with CRLF endings compare as typed.
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    if (answer.empty()) answer = fallback;
    return true;
}

bool AnswerReader::AskSecret(const std::string& question, std::string& answer) {
    if (!interactive_) return ReadLine(answer);
    fprintf(out_, "%s: ", question.c_str());
    fflush(out_);
    bool read = false;
    {
        NoEcho quiet(fileno(in_));
        read = ReadLine(answer);
    }
    // Ends the prompt's line, because the Enter key was not echoed.
    fprintf(out_, "\n");
    return read;
}
