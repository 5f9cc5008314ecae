// The questions of "sync-ui setup": asked on the terminal (a secret without
// echo), or read one answer per line from standard input when it is not a
// terminal, so that a script can pipe the answers in.
#pragma once

#include <cstdio>
#include <string>

class AnswerReader {
public:
    AnswerReader(FILE* in, FILE* out);

    bool interactive() const { return interactive_; }
    // An empty answer, or the end of the input, takes |fallback|; false at
    // the end of the input when there is none.
    bool Ask(const std::string& question, const std::string& fallback, std::string& answer);
    // The same without echo on a terminal; no fallback.
    bool AskSecret(const std::string& question, std::string& answer);

private:
    bool ReadLine(std::string& line);

    FILE* in_;
    FILE* out_;
    bool interactive_;
};
