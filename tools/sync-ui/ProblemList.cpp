/*
 * Gathers three kinds of problem into a ProblemReport, then prints it or sums it up in one line.
 * ListProblems reads the exception list for the changes set aside. It queries the file-status
 * database read-only for entries with status kNotSupported and looks on disk for a local reason
 * for each. It then drops every path that is also set aside, and finally walks the watch folder
 * for names that match the conflict-copy pattern. A record that cannot be opened goes into
 * unreadable rather than stopping the report.
 */
#include "ProblemList.h"

#include "BlackList2.h"
#include "DisplayText.h"
#include "Event.h"
#include "ExcepList.h"
#include "FilterMatch.h"
#include "FilterParser.h"
#include "LocalName.h"
#include "SFSysInfo.h"
#include "SqliteHandle.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace {

constexpr const char* kWorkingDirectory = "/.ZevolanWorkingDirectory";
constexpr int kNotSupported = 3;
constexpr size_t kMaxConflictCopies = 50;
constexpr int kBusyTimeoutMs = 2000;

// Names a set-aside change by its type and by whether its flags mark it as coming from the server;
// any other type is just a change.
std::string EventText(const Event& event) {
    const bool from_server = (event.flags & 0x2) != 0;
    switch (event.type) {
    case EV_ADD:
    case EV_MODIFY: return from_server ? "download" : "upload";
    case EV_REMOVE: return from_server ? "removal here" : "removal on the server";
    case EV_RENAME: return "rename";
    default: return "change";
    }
}

// What can be seen locally of why an entry is not synced.
std::string LocalReason(const std::string& watch, const std::string& path, const Filter* filter,
                        const std::string& filter_path) {
    // Checks go from the plainest cause to the least: a missing entry, then special file types
    // seen by lstat (a link is judged itself, not its target), then the name, then the filter;
    // with none of these the cause lies outside what can be seen here.
    struct stat info;
    const std::string full = watch + path;
    if (lstat(full.c_str(), &info) != 0) return "no longer there";
    if (S_ISLNK(info.st_mode)) return "a symbolic link: links are not synced";
    if (S_ISFIFO(info.st_mode)) return "a FIFO: only files and folders are synced";
    if (S_ISSOCK(info.st_mode)) return "a socket: only files and folders are synced";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device: only files and folders are synced";
    // A path like "/a/b.txt" gives "b.txt"; with no slash, rfind gives npos, npos + 1 wraps to 0,
    // and the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    const LocalNameStatus name_status = CheckLocalName(name);
    if (name_status != LOCAL_NAME_OK) return std::string("name not supported: its name ") + LocalNameStatusText(name_status);
    if (filter != nullptr && filter_test_path(*filter, S_ISDIR(info.st_mode), path) != FILTER_PASS) {
        return "filtered by " + filter_path;
    }
    return "refused by the server or failing (the daemon's log has the server's answer)";
}

void ReadSetAside(const SFSysInfo& conf, ProblemReport& report) {
    ExcepList list;
    // A list that fails to read is named as unreadable and adds no set-aside entries.
    if (list.read(conf.EXCEPLISTLocGet()) != 0) {
        report.unreadable.push_back(conf.EXCEPLISTLocGet());
        return;
    }
    for (const auto& entry : list.Entries()) {
        report.set_aside.push_back(
            {entry.first, EventText(entry.second) + " kept failing; tried again later and at the next start", 0});
    }
}

void ReadNotSupported(const SFSysInfo& conf, const Filter* filter, const std::string& filter_path,
                      ProblemReport& report) {
    const std::string& db_path = conf.CFSTATDBLocGet();
    if (access(db_path.c_str(), F_OK) != 0) return;  // the daemon never ran
    sqlite3* raw = nullptr;
    // The open can return a handle even when it fails, so that handle is closed here before the
    // path is marked unreadable.
    if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        report.unreadable.push_back(db_path);
        return;
    }
    SqliteDb db(raw);
    // Waits up to two seconds for a lock the daemon holds before a step gives up.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT path FROM fstatinfo WHERE syncStatus = ?1 ORDER BY path", -1, &raw_statement,
                           nullptr) != SQLITE_OK) {
        report.unreadable.push_back(db_path);
        return;
    }
    SqliteStmt statement(raw_statement);
    sqlite3_bind_int(raw_statement, 1, kNotSupported);
    const std::string watch = conf.FolderLocGet();
    while (sqlite3_step(raw_statement) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(raw_statement, 0));
        if (text == nullptr) continue;
        std::string path = text;
        // The database holds full paths.
        if (path.compare(0, watch.size(), watch) == 0) path = path.substr(watch.size());
        // With watch "/w", a stored "/w/docs/a.txt" becomes "/docs/a.txt"; a path outside the
        // watch folder is kept whole, and the local reason is looked up at watch + path.
        report.not_supported.push_back({path, LocalReason(watch, path, filter, filter_path), 0});
    }
}

// Names the daemon gives conflict copies: name_CLIENT_Mon-DD-HHMM-YYYY[_N][.ext].
void FindConflictCopies(const SFSysInfo& conf, ProblemReport& report) {
    // Escapes the regex special characters in the client name so that it matches literally; for
    // example, "pc.1" becomes "pc\.1".
    std::string client;
    for (const char c : conf.ClientGet()) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) client += '\\';
        client += c;
    }
    // Group 1 is the original stem, group 2 an optional numeric suffix, group 3 the extension;
    // "report_pc_Mar-04-1530-2024_2.txt" with client "pc" gives back "report.txt".
    const std::regex copy_name("^(.*)_" + client + "_[A-Z][a-z]{2}-[0-9]{2}-[0-9]{4}-[0-9]{4}(_[0-9]+)?(\\..*)?$");
    const std::string watch = conf.FolderLocGet();
    std::error_code error;
    // With the error_code form, a failure to open the folder or to step stops the walk instead of
    // throwing; folders that cannot be read are skipped.
    std::filesystem::recursive_directory_iterator walk(watch, std::filesystem::directory_options::skip_permission_denied,
                                                       error);
    for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const std::string path = walk->path().string().substr(watch.size());
        // The working directory directly under the watch folder is skipped together with
        // everything in it.
        if (path == kWorkingDirectory) {
            walk.disable_recursion_pending();
            continue;
        }
        std::smatch match;
        const std::string name = walk->path().filename().string();
        if (!std::regex_match(name, match, copy_name)) continue;
        struct stat info;
        // A copy whose time cannot be read gets 0, which sorts it last and prints no time.
        const time_t when = lstat(walk->path().c_str(), &info) == 0 ? info.st_mtime : 0;
        // Rebuilds the original's path as the copy's folder part plus stem and extension, without
        // the client, time and numeric suffix.
        const std::string original = path.substr(0, path.size() - name.size()) + match[1].str() + match[3].str();
        report.conflict_copies.push_back({path, "kept your version of " + original, when});
    }
    // Sorted newest first before the cut, so the 50 kept are the most recent, and ProblemSummary
    // can take front() as the newest.
    std::sort(report.conflict_copies.begin(), report.conflict_copies.end(),
              [](const ProblemEntry& a, const ProblemEntry& b) { return a.when > b.when; });
    if (report.conflict_copies.size() > kMaxConflictCopies) report.conflict_copies.resize(kMaxConflictCopies);
}

void PrintSection(FILE* out, const char* title, const std::vector<ProblemEntry>& entries) {
    fprintf(out, "%s: %s\n", title, entries.empty() ? "none" : "");
    for (const ProblemEntry& entry : entries) {
        std::string when;
        // A time of 0 prints no time at all.
        if (entry.when != 0) {
            char text[32];
            struct tm local;
            localtime_r(&entry.when, &local);
            strftime(text, sizeof(text), " (%Y-%m-%d %H:%M)", &local);
            when = text;
        }
        fprintf(out, "  %s: %s%s\n", DisplayText(entry.path).c_str(), DisplayText(entry.reason).c_str(),
                when.c_str());
    }
}

}  // namespace

ProblemReport ListProblems(const SFSysInfo& conf) {
    ProblemReport report;
    // Normalized lexically, so "a/./b" shows as "a/b" in the "filtered by" reasons.
    const std::string filter_path =
        std::filesystem::path(BlackList2::FilterPath(conf.DBLocGet())).lexically_normal().string();
    Filter filter;
    filter_init(filter);
    // The filter is used, and destroyed at the end, only when it read with status 0; otherwise
    // entries are judged without it.
    const bool has_filter = filter_read(filter, filter_path) == 0;
    ReadSetAside(conf, report);
    ReadNotSupported(conf, has_filter ? &filter : nullptr, filter_path, report);
    // A change set aside is badged "not supported" too; it is told once.
    auto& unsupported = report.not_supported;
    // Each not-supported entry is checked against every set-aside path, and matches are erased in
    // one pass.
    unsupported.erase(std::remove_if(unsupported.begin(), unsupported.end(),
                                     [&report](const ProblemEntry& entry) {
                                         return std::any_of(report.set_aside.begin(), report.set_aside.end(),
                                                            [&entry](const ProblemEntry& aside) {
                                                                return aside.path == entry.path;
                                                            });
                                     }),
                      unsupported.end());
    FindConflictCopies(conf, report);
    if (has_filter) filter_destroy(filter);
    return report;
}

std::string ProblemSummary(const ProblemReport& report, const std::string& conf_path) {
    const size_t total = report.set_aside.size() + report.not_supported.size() + report.conflict_copies.size();
    // Unreadable records alone, with nothing found, still give the long form so that they get
    // named.
    if (total == 0 && report.unreadable.empty()) return "problems: none";
    std::string text = "problems: " + std::to_string(report.set_aside.size()) + " set aside, " +
                       std::to_string(report.not_supported.size()) + " not synced, " +
                       std::to_string(report.conflict_copies.size()) + " conflict cop" +
                       (report.conflict_copies.size() == 1 ? "y" : "ies");
    if (!report.conflict_copies.empty()) {
        const ProblemEntry& newest = report.conflict_copies.front();
        text += " (newest: " + DisplayText(newest.path) + ", " + newest.reason + ")";
    }
    // Only the first unreadable record is named here; --problems lists them all.
    if (!report.unreadable.empty()) text += "; could not read " + report.unreadable.front();
    return text + "; sync-ui --problems " + conf_path + " lists them";
}

int RunProblems(const std::string& conf_path, FILE* out) {
    const SFSysInfo conf(conf_path);
    // An unloaded configuration prints the reason to stderr and ends with status 1 before anything
    // is gathered.
    if (!conf.IsLoaded()) {
        fprintf(stderr, "sync-ui: cannot read the configuration %s (sync-daemon --check %s says why)\n",
                conf_path.c_str(), conf_path.c_str());
        return 1;
    }
    const ProblemReport report = ListProblems(conf);
    PrintSection(out, "Set aside (tried again later and at the next start)", report.set_aside);
    PrintSection(out, "Not synced", report.not_supported);
    PrintSection(out, "Conflict copies (newest first)", report.conflict_copies);
    for (const std::string& path : report.unreadable) fprintf(out, "Could not read %s\n", path.c_str());
    return 0;
}
