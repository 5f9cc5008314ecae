/*
 * Turns the user's input into a UiCommand through one table of key and word pairs: a plain-mode
 * line is trimmed and matched against a word or a one-character key, and a screen key is matched
 * against keys alone.
 */
#include "UiCommand.h"

namespace {

struct CommandName {
    char key;
    const char* word;
    UiCommand command;
};

constexpr CommandName kCommands[] = {
    {'p', "pause", UiCommand::kPause},
    {'r', "resume", UiCommand::kResume},
    {'l', "reload", UiCommand::kReload},
    {'q', "quit", UiCommand::kQuit},
    {'x', "problems", UiCommand::kProblems},
};

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    // The last non-blank exists because the first one did; for "  quit " the first is 2 and the
    // last is 5, so 4 characters are kept.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

UiCommand ParseCommandLine(const std::string& line) {
    const std::string word = Trimmed(line);
    if (word.empty()) return UiCommand::kNone;
    for (const CommandName& name : kCommands) {
        // A one-character line matches only a key, so "u" is kUnknown, not a prefix of any word.
        if (word == name.word || (word.size() == 1 && word[0] == name.key)) return name.command;
    }
    return UiCommand::kUnknown;
}

UiCommand CommandForKey(int key) {
    // Caps lock on must not make the keys dead.
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    for (const CommandName& name : kCommands) {
        if (key == name.key) return name.command;
    }
    return UiCommand::kNone;
}
