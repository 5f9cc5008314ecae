// "sync-ui --problems CONF": what the daemon does not sync and why, found
// in its own records and on disk: the changes it set aside (the exception
// list), the entries badged "not supported" in the file-status database
// with the reason that can be seen locally, and the conflict copies in the
// watch folder with the file each one kept a version of.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

class SFSysInfo;

struct ProblemEntry {
    // Relative to the watch folder, starting with "/".
    std::string path;
    std::string reason;
    time_t when = 0;
};

struct ProblemReport {
    std::vector<ProblemEntry> set_aside;
    std::vector<ProblemEntry> not_supported;
    std::vector<ProblemEntry> conflict_copies;
    // Records that could not be read.
    std::vector<std::string> unreadable;
};

ProblemReport ListProblems(const SFSysInfo& conf);
// "problems: 1 set aside, 2 not synced, 1 conflict copy (...)", or "no problems".
std::string ProblemSummary(const ProblemReport& report, const std::string& conf_path);
// Prints the report; the exit status of --problems (0, or 1 when the
// configuration cannot be read).
int RunProblems(const std::string& conf_path, FILE* out);
