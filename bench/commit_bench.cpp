// The commit path: the workers' commits and the queueing of a large pull,
// each beside plain SQLite doing the same rows in the same run.
//
//   commit_bench [files [events [single_pushes]]]   defaults 20000 100000 2000
//
// 1. One pull of `events` server events queued with their "syncing" rows
//    into a new database, while a UI reader polls the file-status database
//    without any patience (no busy timeout), every few milliseconds.
//    Peer: the same rows inserted through plain SQLite in one transaction.
// 2. Three workers each commit a file's row and its inode to the event
//    database and its outcome to the file-status database, as after a
//    transfer. Peer: the same statements through plain SQLite, all in one
//    transaction per database (no commit cost at all).
// 3. Server events pushed one at a time, each writing its row before the
//    push returns. Peer: plain SQLite committing each row on its own.
#include "BenchSupport.h"
#include "DaemonTaskFactory.h"
#include "FileEventDB.h"
#include "FileStatusDB.h"
#include "FileStatusDBStore.h"
#include "SFSysInfo.h"
#include "SignMgr.h"
#include "SqliteHandle.h"
#include "TaskManager.h"
#include "UiReporter.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultFiles = 20000;
constexpr int kDefaultEvents = 100000;
constexpr int kDefaultSinglePushes = 2000;
constexpr int kWorkers = 3;
constexpr int kCommitsPerFile = 2;  // the row, then its inode
constexpr int kFolders = 100;
constexpr uint64_t kInodeBase = 100000;
constexpr double kCommitGoal = 5000;  // commits/s
constexpr double kPullGoal = 2.0;     // seconds
constexpr const char* kChecksum = "0123456789abcdef0123456789abcdef";
// A UI that refreshes its badges often; polling flat out would only take
// the CPU from the daemon on a small machine.
constexpr std::chrono::milliseconds kUiPollInterval(5);

class NullUi : public UiReporter {
public:
    int WriteEvent(int) override { return 0; }
    int WriteFileEvent(const Event&) override { return 0; }
    int WriteFileProblem(const std::string&, int) override { return 0; }
    int WriteFileSetAside(const std::string&, int) override { return 0; }
    int WriteConflictCopy(const std::string&, const std::string&) override { return 0; }
};

// `set` keeps the files of one run apart from another's.
std::string FilePath(int i, int set = 0) {
    return "/Folder " + std::to_string(set) + "-" + std::to_string(i % kFolders) + "/document-" + std::to_string(i) +
           ".txt";
}

std::string PulledPath(int i) {
    return "/Pulled " + std::to_string(i % kFolders) + "/file-" + std::to_string(i) + ".dat";
}

ClientFileEventInfo Row(const std::string& path, int i) {
    ClientFileEventInfo info;
    info.path = path;
    info.isExist = 1;
    info.syncID = static_cast<uint64_t>(i) + 1;
    info.fileSize = 4096;
    info.fileModTime = 1700000000;
    info.fileCheckSum = kChecksum;
    return info;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

// --- the daemon's side -----------------------------------------------------------

// The stores and a task manager as the daemon opens them, in a folder of
// their own.
class Daemon {
public:
    explicit Daemon(const BenchDir& dir)
        : watch_(dir / "Sync"), db_(dir / "db"), config_(WriteConf(dir)) {
        SignMgr::initialize(db_ + "/sign");
        FileEventDB::initialize(db_ + "/event-db.sqlite");
        FileStatusDB::initialize(db_ + "/file-status.sqlite");
        TaskManager::Ports ports{config_, ui_, store_, factory_};
        manager_ = std::make_unique<TaskManager>(kWorkers, SFSysInfo::kDefaultProtoVersion, ports);
    }
    ~Daemon() {
        manager_.reset();
        FileStatusDB::closeKeptConnection();
        FileEventDB::destroy();
    }

    TaskManager& manager() { return *manager_; }
    std::string event_db() const { return db_ + "/event-db.sqlite"; }
    std::string file_status_db() const { return db_ + "/file-status.sqlite"; }
    std::string full_path(const std::string& relative) const { return watch_ + relative; }

private:
    std::string WriteConf(const BenchDir& dir) const {
        mkdir(watch_.c_str(), 0700);
        mkdir(db_.c_str(), 0700);
        const std::string conf = dir / "client.conf";
        std::ofstream(conf) << "watch=\"" << watch_ << "\"\ndb_loc=\"" << db_ << "\"\n";
        return conf;
    }

    std::string watch_;
    std::string db_;
    SFSysInfo config_;
    NullUi ui_;
    FileStatusDBStore store_;
    DaemonTaskFactory factory_;
    std::unique_ptr<TaskManager> manager_;
};

// What each worker does after a transfer: read the row, commit the new one
// and its inode, and (`with_status`) record the outcome for the UI.
double WorkerCommits(Daemon& daemon, int files, int set, bool with_status) {
    const double start = NowSeconds();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&daemon, files, set, with_status, w] {
            for (int i = w; i < files; i += kWorkers) {
                const std::string path = FilePath(i, set);
                ClientFileEventInfo old_row;
                FileEventDB::getEventInfo(path, old_row);
                FileEventDB::setEventInfo(Row(path, i));
                FileEventDB::setPathInode(path, kInodeBase + static_cast<uint64_t>(i));
                if (with_status) daemon.manager().UpdateFileStatusDatabase(path, false, FSTAT_SYNCED);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    return NowSeconds() - start;
}

// Polls the file-status database as the UI does, counting failed reads.
class UiReader {
public:
    explicit UiReader(const std::string& path) : thread_([this, path] { Loop(path); }) {}
    ~UiReader() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int reads() const { return reads_; }
    int failures() const { return failures_; }

private:
    void Loop(const std::string& path) {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) ++failures_;
        SqliteDb db(raw);
        while (!stop_) {
            const int rc = sqlite3_exec(db.get(), "SELECT count(*) FROM fstatinfo WHERE syncStatus = 2", nullptr,
                                        nullptr, nullptr);
            ++(rc == SQLITE_OK ? reads_ : failures_);
            std::this_thread::sleep_for(kUiPollInterval);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> reads_{0};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

std::vector<Event> Pull(int first, int count) {
    std::vector<Event> events;
    events.reserve(static_cast<size_t>(count));
    for (int i = first; i < first + count; ++i) {
        Event event;
        event.type = EV_ADD;
        event.flags = EV_FLAG_SERVER;
        event.sync_id = static_cast<uint64_t>(i) + 1;
        event.size = 4096;
        event.hash = kChecksum;
        event.path = PulledPath(i);
        events.push_back(std::move(event));
    }
    return events;
}

// --- plain SQLite --------------------------------------------------------------------

// A database with the tables and indexes of `model`, copied from it.
SqliteDb CopySchema(const std::string& model, const std::string& path) {
    SqliteDb from, to;
    SqliteOpen(model, from, 0);
    SqliteOpen(path, to, 0);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(from.get(),
                       "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND type IN ('table', 'index') "
                       "AND name NOT LIKE 'sqlite_%'",
                       -1, &raw, nullptr);
    SqliteStmt stmt(raw);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        sqlite3_exec(to.get(), reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)), nullptr, nullptr,
                     nullptr);
    }
    return to;
}

SqliteStmt PrepareOn(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    return SqliteStmt(raw);
}

void StepAndReset(sqlite3_stmt* stmt) {
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The workers' statements for `files` files, one transaction per database.
double PlainWorkerStatements(const Daemon& daemon, const BenchDir& dir, int files, int set, bool with_status) {
    const std::string name = "plain-" + std::to_string(set);
    SqliteDb events = CopySchema(daemon.event_db(), dir / (name + "-events.sqlite"));
    SqliteDb statuses = CopySchema(daemon.file_status_db(), dir / (name + "-status.sqlite"));
    SqliteStmt insert = PrepareOn(events.get(),
                                  "insert or replace into eventinfo (id, fileType, isExist, syncID, pDirID, fileSize, "
                                  "fileModTime, fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, "
                                  "macHash, windowsHash, linuxHash, zevoHash) values (NULL, 0, 1, ?1, 0, 4096, "
                                  "1700000000, ?2, '', ?3, '', '', '', '', '', '', '')");
    SqliteStmt inode = PrepareOn(events.get(), "UPDATE eventinfo SET inode = ?1 WHERE path = ?2");
    SqliteStmt status = PrepareOn(statuses.get(),
                                  "insert or replace into fstatinfo (id, path, fileType, syncStatus) "
                                  "values (NULL, ?1, 0, 1)");
    const double start = NowSeconds();
    sqlite3_exec(events.get(), "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(statuses.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < files; ++i) {
        const std::string stored = FilePath(i, set).substr(1);
        sqlite3_bind_int64(insert.get(), 1, i + 1);
        BindText(insert.get(), 2, kChecksum);
        BindText(insert.get(), 3, stored);
        StepAndReset(insert.get());
        sqlite3_bind_int64(inode.get(), 1, static_cast<sqlite3_int64>(kInodeBase) + i);
        BindText(inode.get(), 2, stored);
        StepAndReset(inode.get());
        if (!with_status) continue;
        BindText(status.get(), 1, daemon.full_path(FilePath(i, set)));
        StepAndReset(status.get());
    }
    sqlite3_exec(events.get(), "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(statuses.get(), "COMMIT", nullptr, nullptr, nullptr);
    return NowSeconds() - start;
}

// The "syncing" rows of a pull inserted into a fresh file-status database;
// with `each_commits` every row is its own transaction (WAL, as ours).
double PlainStatusRows(const Daemon& daemon, const std::string& path, const std::vector<Event>& events,
                       bool each_commits) {
    SqliteDb db = CopySchema(daemon.file_status_db(), path);
    if (each_commits) {
        sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    }
    SqliteStmt insert =
        PrepareOn(db.get(), "insert into fstatinfo (id, path, fileType, syncStatus) values (NULL, ?1, 0, 2)");
    const double start = NowSeconds();
    if (!each_commits) sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (const Event& event : events) {
        BindText(insert.get(), 1, daemon.full_path(event.path));
        StepAndReset(insert.get());
    }
    if (!each_commits) sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    return NowSeconds() - start;
}

int Argument(int argc, char** argv, int index, int fallback) {
    return argc > index ? atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = Argument(argc, argv, 1, kDefaultFiles);
    const int events = Argument(argc, argv, 2, kDefaultEvents);
    const int singles = Argument(argc, argv, 3, kDefaultSinglePushes);
    if (files <= 0 || events <= 0 || singles <= 0) {
        fprintf(stderr, "usage: commit_bench [files [events [single_pushes]]]\n");
        return 2;
    }
    BenchDir dir;
    Daemon daemon(dir);
    printf("Commit path: %d files by %d workers, a pull of %d events, %d single pushes (load average %s)\n",
           files, kWorkers, events, singles, LoadAverage().c_str());

    const std::vector<Event> pull = Pull(0, events);
    UiReader ui(daemon.file_status_db());
    const double start = NowSeconds();
    daemon.manager().PushServerEvents(pull);
    const double pull_seconds = NowSeconds() - start;
    ui.Stop();
    const double plain_pull_seconds = PlainStatusRows(daemon, dir / "plain-pull.sqlite", pull, false);
    PrintFigure({"queue one pull with its file-status rows", pull_seconds, plain_pull_seconds, "s",
                 "plain SQLite inserts, one transaction", false, "<= 2 s", pull_seconds <= kPullGoal});
    PrintFigure({"UI reads failed during the pull", static_cast<double>(ui.failures()), 0, "reads", "", false,
                 "0 of " + std::to_string(ui.reads() + ui.failures()), ui.failures() == 0});

    const double commits = static_cast<double>(files) * kCommitsPerFile;
    for (bool with_status : {true, false}) {
        const int set = with_status ? 1 : 2;
        const double rate = commits / WorkerCommits(daemon, files, set, with_status);
        const double plain_rate = commits / PlainWorkerStatements(daemon, dir, files, set, with_status);
        const char* name =
            with_status ? "event-db commits, 3 workers, with status rows" : "event-db commits, 3 workers, alone";
        PrintFigure({name, rate, plain_rate, "commits/s", "plain SQLite, one transaction", true, ">= 5000 commits/s",
                     rate >= kCommitGoal});
    }

    const std::vector<Event> one_by_one = Pull(events, singles);
    const double single_start = NowSeconds();
    for (const Event& event : one_by_one) daemon.manager().PushServerEvent(event);
    const double single_seconds = (NowSeconds() - single_start) / singles;
    const double plain_single_seconds =
        PlainStatusRows(daemon, dir / "plain-single.sqlite", one_by_one, true) / singles;
    PrintFigure({"one server event pushed alone", single_seconds * 1e6, plain_single_seconds * 1e6, "us",
                 "plain SQLite, a WAL commit per row", false, "none (a pull uses the bulk push)", true});
    return 0;
}
