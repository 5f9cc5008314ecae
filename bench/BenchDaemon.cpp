/*
 * Builds the end-to-end benchmark rigs: sample source trees on disk, a share filled from them, a
 * sync-test-server and a sync-daemon with a generated client.conf, and an rsync daemon to compare
 * against. BenchSyncPair's constructor lays out the folders, FillShare runs before StartServer,
 * and StartServer (or SetDaemonPort) runs before StartDaemon, which needs the port. Progress is
 * never announced by the programs, so it is read from their SQLite files: WaitForSync compares the
 * server's sync id with the daemon's, and WaitForRecordedFiles counts the daemon's rows.
 * TransfersInLog parses the server's tab-separated request log for the traffic of one path.
 */
#include "BenchDaemon.h"

#include "AdminCommands.h"
#include "ShareStore.h"
#include "SqliteHandle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Index 2500 lands in folder "/d2" as file "/d2/f2500".
constexpr uint64_t kFilesPerFolder = 1000;
constexpr int kPollMs = 20;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 120000;
constexpr int kRsyncStartTimeoutMs = 10000;
// Request-log fields: COMMAND SESSION PATH RESPONSE BASE DELTA BYTES.
constexpr size_t kPathField = 2;
// A line with fewer than kFieldCount fields is skipped by TransfersInLog.
constexpr size_t kDeltaField = 5;
constexpr size_t kBytesField = 6;
constexpr size_t kFieldCount = 7;

// Empty fields between tabs are kept, so positions stay fixed, but a tab at the very end yields no
// trailing empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

// mkdir's result is ignored, so an existing folder is not an error; any other failure shows up
// when files are written inside it.
void MakeFolder(const std::string& path) { mkdir(path.c_str(), 0755); }

// BENCH_DAEMON_CONF holds client.conf lines for every daemon a benchmark
// starts ("worker_count=8\nmax_connections=8"), to compare settings.
std::string ExtraConfFromEnvironment() {
    const char* lines = getenv("BENCH_DAEMON_CONF");
    // The leading newline starts these lines on a line of their own after the caller's text; unset
    // or empty gives nothing.
    return lines && *lines ? std::string("\n") + lines + "\n" : std::string();
}

}  // namespace

// The folder is created only when the index is a multiple of 1000, which relies on indexes running
// from 0 upwards in order. Each file gets its index as seed, so files differ. paths and bytes are
// appended to, not reset.
bool WriteSmallSourceTree(BenchSourceTree& tree, uint64_t count, uint64_t size) {
    MakeFolder(tree.root);
    for (uint64_t index = 0; index < count; ++index) {
        const std::string folder = "/d" + std::to_string(index / kFilesPerFolder);
        if (index % kFilesPerFolder == 0) MakeFolder(tree.root + folder);
        const std::string path = folder + "/f" + std::to_string(index);
        if (!WriteContent(tree.root + path, size, static_cast<uint32_t>(index))) return false;
        tree.paths.push_back(path);
        tree.bytes += size;
    }
    return true;
}

// The seed is fixed at 7 and bytes is assigned, not added.
bool WriteLargeSourceTree(BenchSourceTree& tree, uint64_t size) {
    MakeFolder(tree.root);
    tree.paths.push_back("/large.bin");
    tree.bytes = size;
    return WriteContent(tree.root + "/large.bin", size, 7);
}

bool WriteSourceTrees(const BenchDir& dir, uint64_t count, uint64_t small_size, uint64_t large_size,
                      BenchSourceTree& small, BenchSourceTree& large) {
    small = BenchSourceTree{dir / "small-source", {}, 0};
    large = BenchSourceTree{dir / "large-source", {}, 0};
    // With count 0 the small tree's root folder is not even created; if the small tree fails, the
    // large one is not written.
    if ((count > 0 && !WriteSmallSourceTree(small, count, small_size)) || !WriteLargeSourceTree(large, large_size)) {
        fprintf(stderr, "cannot write the source trees\n");
        return false;
    }
    return true;
}

// Every failure (file not readable yet, open or prepare failing, no row) returns 0, so 0 also
// means "not there yet" to the polling loops.
uint64_t ReadDatabaseNumber(const std::string& db_path, const char* sql) {
    // Without SQLITE_OPEN_CREATE the open would fail on a missing file anyway; this check returns
    // before SQLite is involved.
    if (access(db_path.c_str(), R_OK) != 0) return 0;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and it must still be closed.
        sqlite3_close(raw);
        return 0;
    }
    SqliteDb db(raw);
    // Waits up to 5 s on a lock held by the writing program instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr) != SQLITE_OK) return 0;
    SqliteStmt stmt(statement);
    return sqlite3_step(statement) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(statement, 0)) : 0;
}

// Seeking to |offset| counts only entries added after the caller noted the log's size. A PATH
// match with DELTA "-" is not a content transfer; DELTA "0" marks a whole-content send. For fields
// "CMD, s, /large.bin, 1, b, 0, 1048576" the result is 1048576 bytes, count 1, whole true. A BYTES
// field that is not a number makes std::stoull throw.
LoggedTransfers TransfersInLog(const std::string& log, uint64_t offset, const std::string& path) {
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(offset));
    LoggedTransfers transfers;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = SplitTabs(line);
        if (fields.size() < kFieldCount || fields[kPathField] != path || fields[kDeltaField] == "-") continue;
        transfers.bytes += std::stoull(fields[kBytesField]);
        transfers.whole = transfers.whole || fields[kDeltaField] == "0";
        ++transfers.count;
    }
    return transfers;
}

bool BenchRsyncd::Start(const BenchDir& dir, const std::string& name, const std::string& folder, bool writable) {
    port_ = FreeLoopbackPort();
    const std::string conf = dir / (name + "-rsyncd.conf");
    std::ofstream(conf) << "use chroot = no\nuid = " << getuid() << "\ngid = " << getgid()
                        << "\naddress = 127.0.0.1\n[tree]\npath = " << folder
                        << "\nread only = " << (writable ? "no" : "yes") << "\n";
    // --no-detach keeps rsync as this object's own child, so the process object can stop and reap
    // it.
    if (!process_.Start({"rsync", "--daemon", "--no-detach", "--config=" + conf, "--port=" + std::to_string(port_)}))
        return false;
    // rsync does not say when it is ready, so the listen table is polled every 20 ms for up to 10
    // s.
    for (int waited = 0; waited < kRsyncStartTimeoutMs; waited += kPollMs) {
        if (IsListeningOnLoopback(port_)) return true;
        usleep(kPollMs * 1000);
    }
    fprintf(stderr, "the rsync daemon did not come up\n");
    return false;
}

std::string BenchRsyncd::url() const { return "rsync://127.0.0.1:" + std::to_string(port_) + "/tree/"; }

uint64_t ServerSyncId(const std::string& server_root) {
    return ReadDatabaseNumber(server_root + "/server.db", "SELECT value FROM state WHERE key = 'sync_id'");
}

uint64_t DaemonSyncId(const std::string& app_dir) {
    return ReadDatabaseNumber(app_dir + "/db/event-db.sqlite",
                              "SELECT value FROM config_table WHERE key = 'sync_id'");
}

// The same layout as WriteDaemonLayout, but client.conf is left to StartDaemon so the port can be
// chosen after the server is up.
BenchSyncPair::BenchSyncPair(const BenchDir& dir, const std::string& name)
    : base_(dir / name),
      watch_(base_ + "/watch"),
      app_(base_ + "/app"),
      server_root_(dir / (name + "-server")),
      users_(dir / (name + "-users")) {
    // "" comes first and parents precede children because mkdir does not create intermediate
    // folders.
    for (const char* sub : {"", "/watch", "/app", "/app/db", "/app/conf", "/app/log"}) MakeFolder(base_ + sub);
    std::ofstream(app_ + "/conf/filter") << "[Version]\nmajor = 1\nminor = 1\n";
    std::ofstream(app_ + "/log/syncfolder_c.debug") << "";
    WriteBenchUsers(users_);
}

// Stops at the first path that cannot be put, naming it with the store's error text.
bool BenchSyncPair::FillShare(const BenchSourceTree& tree) {
    ShareStore store;
    if (store.Open(server_root_, false) != 0) return false;
    for (const std::string& path : tree.paths) {
        std::string error;
        if (PutFile(store, path, tree.root + path, error) != StoreStatus::kOk) {
            fprintf(stderr, "cannot put %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

bool BenchSyncPair::StartServer(const std::vector<std::string>& server_args) {
    if (!server_.Start(SYNC_TEST_SERVER_PATH, server_root_, users_, server_args)) {
        fprintf(stderr, "cannot start sync-test-server\n");
        return false;
    }
    return true;
}

bool BenchSyncPair::StartDaemon(const std::string& extra_conf) {
    const std::string conf = app_ + "/conf/client.conf";
    // With no relay port set, this is 0 unless StartServer ran first.
    const int port = daemon_port_ != 0 ? daemon_port_ : server_.port();
    // The caller's lines and then BENCH_DAEMON_CONF's lines follow the fixed keys.
    std::ofstream(conf) << "user=bench\nsession=" << kBenchSession << "\nserver=127.0.0.1\nport=" << port
                        << "\nui_port=" << FreeLoopbackPort() << "\nwatch=\"" << watch_ << "\"\ndb_loc=\"" << app_
                        << "/db\"\n"
                        << extra_conf << ExtraConfFromEnvironment();
    return daemon_.Start({SYNC_DAEMON_PATH, conf});
}

// The target is read once, so server changes made after the call are not waited for. If neither
// database is readable yet, both read 0 and the wait ends at once.
bool BenchSyncPair::WaitForSync(int timeout_ms) {
    const uint64_t target = ServerSyncId(server_root_);
    for (int waited = 0; DaemonSyncId(app_) != target; waited += kPollMs) {
        if (waited > timeout_ms) {
            fprintf(stderr, "sync-daemon did not reach sync id %llu\n", static_cast<unsigned long long>(target));
            return false;
        }
        usleep(kPollMs * 1000);
    }
    return true;
}

bool BenchSyncPair::PutOnServer(const std::string& path, const std::string& local) {
    // The server's "put" subcommand writes into the running server's root; its output is discarded
    // and only exit status 0 counts as success.
    return RunProgram({SYNC_TEST_SERVER_PATH, "put", "--root", server_root_, path, local}, "/dev/null") == 0;
}

void BenchSyncPair::StopDaemon() {
    // Byte 0x01 on standard input asks the daemon to stop; if it is still running after 120 s,
    // nothing more is done here.
    daemon_.Send("\x01");
    daemon_.Wait(kStopTimeoutMs);
}

// Polls every 20 ms; fails only once more than |timeout_ms| has been counted.
bool BenchSyncPair::WaitForRecordedFiles(uint64_t files, int timeout_ms) const {
    for (int waited = 0; RecordedFiles() < files; waited += kPollMs) {
        if (waited > timeout_ms) {
            fprintf(stderr, "sync-daemon did not record %llu files\n", static_cast<unsigned long long>(files));
            return false;
        }
        usleep(kPollMs * 1000);
    }
    return true;
}

// Counts only rows with fileType 0 and isExist 1.
uint64_t BenchSyncPair::RecordedFiles() const {
    return ReadDatabaseNumber(app_ + "/db/event-db.sqlite",
                              "SELECT count(*) FROM eventinfo WHERE fileType = 0 AND isExist = 1");
}
