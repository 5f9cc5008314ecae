/*
 * Runs one end-to-end sync setup: a test server (its own, or one shared from another fixture), an
 * optional proxy and relay, an optional event daemon, a daemon layout holding the generated
 * configuration, and the daemon itself. The constructor builds these in that order and returns
 * early on any failure. Members not yet built stay unset, so StartDaemon and the waits report a
 * failure instead of crashing. Tests change either side through the server's admin program or the
 * watch folder. They then poll with WaitUntil on the server's and daemon's databases, the daemon
 * log or tree comparisons until the two sides agree.
 */
#include "SyncFixture.h"

#include "SqliteHandle.h"
#include "WaitScale.h"
#include "WorkingDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

// WaitUntil sleeps this long between checks.
constexpr int kPollMs = 25;
constexpr int kBusyTimeoutMs = 5000;
// This is the syncStatus value that SyncingRows counts.
constexpr int kStatusSyncing = 2;
constexpr const char* kWorkingDirectory = "/.ZevolanWorkingDirectory";
// Live detection: the detector tries the event daemon again within this.
constexpr int kEventDaemonRetryMs = 200;
// Each record's path and each event handed on, for WaitDetecting and
// DetectedLive.
constexpr const char* kWatchEventsDebug = "detector_debug=7\nclient_task_mgr_debug=7\n";
constexpr int kProbeWaitMs = 200;
// WaitStartupRescan waits for this log text.
constexpr const char* kStartupRescanDone = "DoneExpandEvent: Event<EV_ADD>: [0] / (local,dir,expand)";

// The waits of a daemon under test: tenths of a second, not seconds.
constexpr const char* kShortWaits =
    "pull_interval_ms=100\n"
    "retry_wait_ms=100\n"
    "long_retry_wait_ms=500\n"
    "idle_poll_ms=50\n"
    "disconnect_grace_ms=1000\n"
    "channel_timeout=5\n"
    "max_event_attempts=5\n";

namespace fs = std::filesystem;

// The rows of a query, each column as text, or false when the database
// cannot be read yet (not made, or busy past the time-out). Never a test
// failure: callers poll.
bool Query(const std::string& db_path, const std::string& sql, std::vector<std::vector<std::string>>& rows) {
    // Cleared first, so a caller never sees rows left from an earlier call after a failure.
    rows.clear();
    // A database that has not been made yet reads as not ready instead of as a failed open.
    if (access(db_path.c_str(), R_OK) != 0) return false;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 may return a handle even when it fails, so the handle is closed here.
        sqlite3_close(raw);
        return false;
    }
    SqliteDb db(raw);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
    SqliteStmt stmt(statement);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            // NULL becomes the empty string here, unlike the "NULL" text SqlProbe gives.
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    // A step that ends in anything but SQLITE_DONE, such as busy past the time-out, is reported as
    // not readable, even if some rows were collected.
    return rc == SQLITE_DONE;
}

uint64_t QueryNumber(const std::string& db_path, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (!Query(db_path, sql, rows) || rows.empty() || rows[0].empty()) return 0;
    // No row or an unreadable database gives 0; stoull throws on a first column that is not
    // numeric.
    return std::stoull(rows[0][0]);
}

// What the comparison looks at of one entry.
struct TreeEntry {
    bool directory = false;
    std::string content;
    // Stores whole seconds only, so differences below a second do not show in TreesMatch.
    int64_t mtime = 0;
};

std::map<std::string, TreeEntry> ReadTree(const std::string& root) {
    std::map<std::string, TreeEntry> tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Lexically: a link in the tree is an entry, never followed.
        const std::string path = "/" + it->path().lexically_relative(root).string();
        // Paths are relative to root with a leading slash, so the working directory matches only
        // at the top level.
        if (path == kWorkingDirectory) {
            it.disable_recursion_pending();
            continue;
        }
        TreeEntry entry;
        struct stat st;
        // An entry that vanished between the listing and lstat is skipped.
        if (lstat(it->path().c_str(), &st) != 0) continue;
        entry.directory = S_ISDIR(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            entry.content = ReadFileText(it->path());
            entry.mtime = st.st_mtime;
        } else if (!entry.directory) {
            // Links and other special entries all carry this marker and no target, so any two of
            // them compare equal.
            entry.content = "<not a file or directory>";
        }
        tree[path] = std::move(entry);
    }
    return tree;
}

}  // namespace

bool IsFixtureConflictCopy(const std::string& path) {
    // For a path without a slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.find(std::string("_") + kFixtureClient + "_") != std::string::npos;
}

bool InFixtureConflictCopy(const std::string& path) {
    // Tests each prefix that ends before a slash, then the whole path; for /a/b/c it tests /a,
    // /a/b and /a/b/c, so an entry inside a conflict-copy directory also counts.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const size_t next = path.find('/', slash + 1);
        if (IsFixtureConflictCopy(path.substr(0, next))) return true;
    }
    return false;
}

SyncFixture::SyncFixture(Options options) : options_(std::move(options)) {
    // A fixture made on another fixture's share uses that fixture's server and starts no server of
    // its own.
    if (options_.share_of) {
        server_ = &options_.share_of->server();
    } else {
        Transport& transport = options_.transport;
        // TLS without a certificate supplied falls back to the test certificates.
        if (transport.tls && transport.server_cert.empty()) {
            transport.server_cert = TestCertificates().server_cert;
            transport.server_key = TestCertificates().server_key;
        }
        own_server_ = std::make_unique<TestServerProcess>(ServerOptions());
        server_ = own_server_.get();
        // Each early return comes before layout_ is made, so a later StartDaemon does nothing.
        if (!server_->Start()) return;
    }
    if (!StartTransportPeers()) return;
    // Never the default socket under /var/run: a test reaches only its own.
    std::string socket_path = server_->scratch() / "no-event-daemon.sock";
    std::string debug_switch = options_.debug_switch;
    if (options_.watch_events) {
        events_ = std::make_unique<FseventDaemonProcess>();
        if (!events_->Start()) {
            ADD_FAILURE() << "fsevent-daemon did not start";
            return;
        }
        socket_path = events_->socket_path();
        // The added debug switch puts the detector's records in the log, which WaitDetecting and
        // DetectedLive read.
        debug_switch += kWatchEventsDebug;
    }
    // options_.conf is appended last, so a test's own lines follow every line generated here.
    const std::string conf = std::string("user=") + kTestServerUser + "\nsession=" + kTestServerSession +
                             "\nclient=" + options_.client + "\nport=" + std::to_string(server_->port()) +
                             "\nui_port=" + std::to_string(ui_.port()) + "\nfsevent_socket=\"" + socket_path +
                             "\"\nfsevent_retry_ms=" + std::to_string(kEventDaemonRetryMs) + "\n" + kShortWaits +
                             TransportConf() + options_.conf;
    layout_ = std::make_unique<DaemonLayout>(conf, debug_switch);
    if (options_.start_daemon) StartDaemon();
}

TestServerProcess::Options SyncFixture::ServerOptions() const {
    TestServerProcess::Options server_options;
    server_options.extra_args = options_.server_args;
    const Transport& transport = options_.transport;
    // Certificate arguments are added only when a certificate is set, so a plain server gets just
    // server_args.
    if (!transport.server_cert.empty()) {
        server_options.extra_args.insert(server_options.extra_args.end(),
                                         {"--tls-cert", transport.server_cert, "--tls-key", transport.server_key});
    }
    return server_options;
}

bool SyncFixture::StartTransportPeers() {
    const ConnectionMode mode = options_.transport.mode;
    // The proxy modes start tinyproxy and the tunnel modes start the relay;
    // CONNECTION_PROXY_TUNNEL starts both, proxy first.
    if (mode == CONNECTION_PROXY || mode == CONNECTION_PROXY_TUNNEL) {
        proxy_ = std::make_unique<TinyproxyProcess>(options_.transport.proxy);
        if (!proxy_->Start()) return false;
    }
    if (mode == CONNECTION_TUNNEL || mode == CONNECTION_PROXY_TUNNEL) {
        relay_ = std::make_unique<RelayProcess>(options_.transport.relay);
        if (!relay_->Start()) return false;
    }
    return true;
}

std::string SyncFixture::TransportConf() const {
    const Transport& transport = options_.transport;
    std::string conf;
    if (transport.tls) conf += "UseSSL=true\n";
    if (proxy_) conf += ProxyConfLines(proxy_->port(), transport.proxy.user, transport.proxy.password);
    if (relay_) conf += TunnelConfLines(relay_->port());
    // The relay is a TLS peer even when the session is not.
    if (transport.tls || relay_) conf += "ca_file=\"" + TestCertificates().ca + "\"\n";
    return conf;
}

SyncFixture::~SyncFixture() {
    if (daemon_) StopDaemon();
}

void SyncFixture::StartDaemon() {
    // Without a layout, because the constructor stopped early, no daemon is started.
    if (!layout_) return;
    daemon_ = std::make_unique<DaemonProcess>(layout_->conf(), options_.environment);
}

int SyncFixture::StopDaemon() {
    if (!daemon_) return -1;
    // After the byte is sent, WaitExit blocks for the daemon's exit status. A non-zero status
    // fails the expectation, but the daemon is dropped either way.
    daemon_->Send("\x01");
    const int status = daemon_->WaitExit();
    EXPECT_EQ(status, 0) << "sync-daemon did not stop cleanly";
    daemon_.reset();
    return status;
}

void SyncFixture::SendCommand(const std::string& bytes) {
    // ASSERT_TRUE returns only from this void method, not from the calling test.
    ASSERT_TRUE(daemon_) << "no daemon to send to";
    daemon_->Send(bytes);
}

void SyncFixture::RestartDaemon() {
    StopDaemon();
    StartDaemon();
}

void SyncFixture::StopServer() { server_->Stop(); }

void SyncFixture::StartServer() { server_->Start(); }

// The new certificate and key are stored in options_ first, so ServerOptions builds the restart
// arguments from them.
void SyncFixture::RestartServer(const std::string& cert, const std::string& key) {
    options_.transport.server_cert = cert;
    options_.transport.server_key = key;
    server_->Restart(ServerOptions());
}

uint64_t SyncFixture::Admin(const std::vector<std::string>& args) const {
    const ProgramResult result = server_->Admin(args);
    if (result.exit_status != 0) {
        // The message reads args[1], and every caller in this file passes at least two arguments.
        ADD_FAILURE() << "sync-test-server " << args[0] << " " << args[1] << " failed";
        return 0;
    }
    // The admin program's output is parsed as the returned number; stoull throws if it is not one.
    return std::stoull(result.output);
}

uint64_t SyncFixture::PutShare(const std::string& path, const std::string& content, uint32_t mtime) {
    // The counter keeps scratch file names distinct across calls and threads, so one put never
    // overwrites a file that another put is still using.
    static std::atomic<int> counter{0};
    const std::string local = server_->scratch().Write("put-" + std::to_string(counter++), content);
    // Sets both the access time and the modification time to |mtime|.
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimensat(AT_FDCWD, local.c_str(), times, 0);
    return PutShareFile(path, local);
}

uint64_t SyncFixture::PutShareFile(const std::string& path, const std::string& local_file) {
    return Admin({"put", path, local_file});
}

uint64_t SyncFixture::MkdirShare(const std::string& path) { return Admin({"mkdir", path}); }

uint64_t SyncFixture::RemoveShare(const std::string& path) { return Admin({"rm", path}); }

uint64_t SyncFixture::MoveShare(const std::string& from, const std::string& to) { return Admin({"mv", from, to}); }

void SyncFixture::WriteLocal(const std::string& path, const std::string& content, uint32_t mtime) const {
    const std::string full = Local(path);
    fs::create_directories(fs::path(full).parent_path());
    WriteFileText(full, content);
    // An mtime of 0 keeps the time the write itself set.
    if (mtime == 0) return;
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimensat(AT_FDCWD, full.c_str(), times, 0);
}

void SyncFixture::MkdirLocal(const std::string& path) const { fs::create_directories(Local(path)); }

void SyncFixture::RemoveLocal(const std::string& path) const {
    std::error_code error;
    fs::remove_all(Local(path), error);
}

void SyncFixture::TouchLocal(const std::string& path, uint32_t mtime) const {
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself, not of its target.
    utimensat(AT_FDCWD, Local(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string SyncFixture::ReadLocal(const std::string& path) const { return ReadFileText(Local(path)); }

bool SyncFixture::ExistsLocal(const std::string& path) const {
    struct stat st;
    // lstat makes a dangling link still count as existing.
    return lstat(Local(path).c_str(), &st) == 0;
}

std::vector<std::string> SyncFixture::ConflictCopies() const {
    const std::string mark = "_" + options_.client + "_";
    std::vector<std::string> copies;
    for (const auto& entry : ReadTree(watch())) {
        // Looks for the mark in the last name component of every tree entry, directories included.
        // The mark uses options_.client rather than kFixtureClient.
        if (entry.first.substr(entry.first.rfind('/') + 1).find(mark) != std::string::npos) {
            copies.push_back(entry.first);
        }
    }
    return copies;
}

std::vector<std::string> SyncFixture::WorkingDirectoryLeftovers() const {
    std::vector<std::string> names;
    std::error_code error;
    // A missing working directory sets |error| and the loop simply runs zero times.
    for (const auto& entry : std::filesystem::directory_iterator(watch() + kWorkingDirectory, error)) {
        const std::string name = entry.path().filename().string();
        // The folder marker and lock are excluded from the leftovers.
        if (name != kFolderMarkerName && name != kFolderLockName) names.push_back(name);
    }
    return names;
}

testing::AssertionResult SyncFixture::WaitStartupRescan(int timeout_ms) const {
    if (!layout_) return testing::AssertionFailure() << "the daemon never started";
    if (!WaitForText(layout_->log_path(), kStartupRescanDone, timeout_ms)) {
        return testing::AssertionFailure() << "the start-up rescan never ended";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult SyncFixture::WaitDetecting(int timeout_ms) const {
    if (!events_ || !layout_) return testing::AssertionFailure() << "the fixture runs without watch_events";
    const std::string registered = "registered '" + watch() + "' with the event daemon";
    if (!WaitForText(layout_->log_path(), registered, timeout_ms)) {
        return testing::AssertionFailure() << "the detector never registered the watch folder";
    }
    // A rescan asked for while the start-up one still waits keeps its
    // fetching back of missing files: a test's local removal must come
    // after it.
    const testing::AssertionResult rescanned = WaitStartupRescan(timeout_ms);
    if (!rescanned) return rescanned;
    // Each probe is a new name, so an earlier probe's late record cannot
    // stand in for this one.
    static std::atomic<int> counter{0};
    for (int waited = 0; waited < ScaledWaitMs(timeout_ms); waited += kProbeWaitMs) {
        // Each probe is removed after its wait, whether or not it was seen.
        const std::string probe = watch() + kWorkingDirectory + "/probe-" + std::to_string(counter++);
        WriteFileText(probe, "");
        // Matching the line feed as well keeps probe-1 from matching a record for probe-10.
        const bool seen = WaitForText(layout_->log_path(), "ARG_STRING: " + probe + "\n", kProbeWaitMs);
        unlink(probe.c_str());
        if (seen) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no probe came back from the event daemon within " << timeout_ms << " ms";
}

bool SyncFixture::DetectedLive(const std::string& path) const {
    // Moved-in directories go to the expander, everything else to the
    // workers' queue.
    const std::string log = Log();
    for (const char* prefix : {"push local event: ", "PushExpandEvent: "}) {
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
            // Only the line holding the prefix is searched for the path.
            const std::string line = log.substr(at, log.find('\n', at) - at);
            // The "] " before the path and " (local" after it anchor the whole path, so /a matches
            // neither /ab nor /x/a.
            if (line.find("] " + path + " (local") != std::string::npos) return true;
        }
    }
    return false;
}

std::vector<std::vector<std::string>> SyncFixture::Requests(const std::string& command,
                                                          const std::string& path) const {
    // Request log lines are tab-separated; only lines of exactly seven fields, with the command
    // first and the path third, count.
    constexpr size_t kFields = 7;
    std::vector<std::vector<std::string>> found;
    for (const std::string& line : server_->RequestLogLines()) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        if (fields.size() == kFields && fields[0] == command && fields[2] == path) found.push_back(fields);
    }
    return found;
}

uint64_t SyncFixture::ServerSyncId() const {
    return QueryNumber(server_->root() + "/server.db", "SELECT value FROM state WHERE key = 'sync_id'");
}

uint64_t SyncFixture::StoredSyncId() const {
    return QueryNumber(EventDb(), "SELECT value FROM config_table WHERE key = 'sync_id'");
}

std::vector<std::string> SyncFixture::FileStatusRows() const {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> lines;
    // An unreadable database gives no lines, not a test failure.
    Query(FileStatusDb(), "SELECT path, syncStatus FROM fstatinfo ORDER BY path", rows);
    for (const auto& row : rows) lines.push_back(row[0] + "=" + row[1]);
    return lines;
}

int SyncFixture::SyncingRows() const {
    std::vector<std::vector<std::string>> rows;
    // Returns -1 when the database cannot be read, which WaitIdle takes as not idle.
    if (!Query(FileStatusDb(), "SELECT count(*) FROM fstatinfo WHERE syncStatus = " + std::to_string(kStatusSyncing),
               rows) ||
        rows.empty()) {
        return -1;
    }
    return std::stoi(rows[0][0]);
}

bool SyncFixture::WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
    // The time-out is scaled once here, so callers pass unscaled values.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(timeout_ms));
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

testing::AssertionResult SyncFixture::WaitIdle(int timeout_ms) const {
    uint64_t server = 0, stored = 0;
    int syncing = -1;
    int quiet_polls = 0;
    const bool idle = WaitUntil(
        [&] {
            server = ServerSyncId();
            stored = StoredSyncId();
            syncing = SyncingRows();
            // Two checks in a row, kPollMs apart, must both see equal sync ids and no rows
            // syncing; any busy check resets the count to zero.
            quiet_polls = server == stored && syncing == 0 ? quiet_polls + 1 : 0;
            return quiet_polls >= 2;
        },
        timeout_ms);
    if (idle) return testing::AssertionSuccess();
    // The message shows the values from the last check.
    return testing::AssertionFailure() << "not idle after " << timeout_ms << " ms: server sync id " << server
                                       << ", stored " << stored << ", " << syncing << " rows syncing";
}

testing::AssertionResult SyncFixture::TreesMatch(const std::function<bool(const std::string&)>& local_only,
                                                const std::function<bool(const std::string&)>& share_only) const {
    const auto local = ReadTree(watch());
    const auto share = ReadTree(server_->root() + "/share");
    std::ostringstream differences;
    for (const auto& entry : local) {
        if (local_only && local_only(entry.first)) continue;
        const auto other = share.find(entry.first);
        if (other == share.end()) {
            differences << "  only in the watch folder: " << entry.first << "\n";
        } else if (entry.second.directory != other->second.directory) {
            differences << "  of another kind: " << entry.first << "\n";
        } else if (entry.second.content != other->second.content) {
            differences << "  other content: " << entry.first << "\n";
        } else if (entry.second.mtime != other->second.mtime) {
            differences << "  other time: " << entry.first << " (" << entry.second.mtime << " here, "
                        << other->second.mtime << " on the share)\n";
        }
    }
    // This pass only looks for entries missing locally; differences of kind, content or time were
    // already reported in the first pass.
    for (const auto& entry : share) {
        if (share_only && share_only(entry.first)) continue;
        if (local.count(entry.first) == 0) differences << "  only on the share: " << entry.first << "\n";
    }
    if (differences.str().empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the watch folder and the share differ:\n" << differences.str();
}

testing::AssertionResult SyncFixture::WaitTreesMatch(const std::function<bool(const std::string&)>& local_only,
                                                     int timeout_ms) const {
    // Keeps the result of the last comparison, so a time-out reports the differences still open.
    // share_only keeps its default here.
    testing::AssertionResult last = testing::AssertionSuccess();
    WaitUntil(
        [&] {
            last = TreesMatch(local_only);
            return static_cast<bool>(last);
        },
        timeout_ms);
    return last;
}

bool SyncFixture::ShareHolds(const std::string& path, const std::string& content) const {
    struct stat st;
    // lstat followed by S_ISREG means a link on the share never counts, even if it points to a
    // matching file.
    return lstat(ShareFile(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadFileText(ShareFile(path)) == content;
}
