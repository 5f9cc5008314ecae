// "sync-daemon --check CONF": every problem of a configuration that a
// person can fix, each with the line it is on, instead of the daemon
// falling back to placeholders or failing at start with one line in its
// log. Problems marked fatal keep the daemon from running.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct ConfigProblem {
    // 0 when the problem has no line of its own (a missing key).
    int line = 0;
    bool fatal = true;
    std::string text;
};

struct ConfigCheckOptions {
    // Also ask the server whether it takes the session.
    bool contact_server = true;
};

std::vector<ConfigProblem> CheckConfiguration(const std::string& path, const ConfigCheckOptions& options);

// "client.conf:3: error: ..." or "client.conf: warning: ...".
std::string FormatConfigProblem(const std::string& path, const ConfigProblem& problem);

// Prints every problem on |out| and a summary line; the exit status of
// --check: 0 when the daemon can run, 1 when it cannot.
int RunConfigCheck(const std::string& path, FILE* out);
