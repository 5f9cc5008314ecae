/*
 * Turns the end state of a torture run into findings. These are the fixture's tree comparison, a
 * scan of both sides for contents the mutator never wrote, the fixture's lists of conflict copies
 * and working-directory leftovers, and SQLite's integrity check on each database.
 */
#include "TortureCheck.h"

#include "SqlProbe.h"
#include "TestDir.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkingDirectory = "/.ZevolanWorkingDirectory";
constexpr const char* kDatabases[] = {"event-db.sqlite", "file-status.sqlite", "watch-info.sqlite"};

// Every regular file below |root| whose content no version had; counts
// the files looked at.
void FindTorn(const std::string& root, const std::string& side, const TortureMutator& mutator,
              TortureFindings& findings, size_t& files) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = "/" + it->path().lexically_relative(root).string();
        // The daemon's working directory is skipped together with everything below it.
        if (path == kWorkingDirectory) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        // lstat keeps symbolic links from being followed; only regular files are checked and
        // counted.
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++files;
        const std::string content = ReadFileText(it->path());
        if (!mutator.IsWritten(content)) {
            // The header is the content up to its first newline, at most 80 bytes; with no newline
            // find gives npos and the 80-byte cap applies.
            const std::string header = content.substr(0, std::min(content.find('\n'), size_t{80}));
            findings.torn.push_back(side + " " + path + " (" + std::to_string(content.size()) + " bytes, '" + header +
                                    "')");
        }
    }
}

}  // namespace

TortureFindings CheckTortureTrees(SyncFixture& sync, const TortureMutator& mutator) {
    TortureFindings findings;
    const testing::AssertionResult match = sync.TreesMatch(InFixtureConflictCopy);
    if (!match) {
        std::istringstream lines(match.message());
        std::string line;
        // The first line is the heading; each difference is indented.
        while (std::getline(lines, line)) {
            if (line.compare(0, 2, "  ") == 0) findings.differences.push_back(line.substr(2));
        }
    }
    size_t local_files = 0, share_files = 0;
    FindTorn(sync.watch(), "watch", mutator, findings, local_files);
    FindTorn(sync.server().root() + "/share", "share", mutator, findings, share_files);
    // The larger of the two sides' file counts is reported.
    findings.files_compared = std::max(local_files, share_files);
    findings.conflict_copies = sync.ConflictCopies();
    findings.leftovers = sync.WorkingDirectoryLeftovers();
    return findings;
}

void CheckTortureDatabases(const SyncFixture& sync, TortureFindings& findings) {
    for (const char* name : kDatabases) {
        const std::string verdict = SqlProbe(sync.layout().db() + "/" + name).Value("PRAGMA integrity_check");
        if (verdict != "ok") findings.damaged_databases.push_back(std::string(name) + ": " + verdict);
    }
}
