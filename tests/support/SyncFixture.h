// The end-to-end setting every sync test builds on: sync-test-server and
// sync-daemon as real processes on temporary folders, a fake UI listening
// for the daemon's reports, and the means to change both sides, wait until
// the daemon has nothing left to do, and compare the two trees.
//
//   SyncFixture sync;                       // server and daemon running
//   sync.PutShare("/docs/a.txt", "hello");  // a change on the server
//   ASSERT_TRUE(sync.WaitIdle());
//   EXPECT_TRUE(sync.TreesMatch());
//
// The daemon runs with short waits (a retry takes a tenth of a second);
// Options::conf lines come after them and override them. Each fixture has
// its own ports and folders, so tests may run in parallel.
//
// With Options::watch_events the fixture also runs fsevent-daemon and
// points the daemon's fsevent_socket at it, so local changes reach the
// server as they happen; without it no event daemon answers and only the
// start-up rescan sees local changes. Two daemons on two folders against
// one share: the second fixture names the first in Options::share_of.
//
//   SyncFixture::Options live;
//   live.watch_events = true;
//   SyncFixture sync(live);
//   ASSERT_TRUE(sync.WaitDetecting());      // the watch is in place
//   sync.WriteLocal("/a.txt", "hi");        // uploaded without a rescan
//
// Options::transport picks how the daemon reaches the server, and with it
// the peers the fixture starts and the client.conf lines that name them:
//
//   SyncFixture::Options options;
//   options.transport.mode = CONNECTION_PROXY_TUNNEL;  // tinyproxy, then sync-relay
//   options.transport.tls = true;                       // UseSSL=true
//   options.transport.proxy.user = "proxy-user";        // Basic authentication
//   SyncFixture sync(options);
//   sync.relay()->Restart(...);                         // the peers, while it runs
#pragma once

#include "ConnectionInfo.h"
#include "DaemonProcess.h"
#include "FakeUi.h"
#include "FseventDaemon.h"
#include "TestServer.h"
#include "TransportPeers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The client name conflict copies carry: "report_<this>_<time>.txt".
constexpr const char* kFixtureClient = "tester-box";
// The time the share's files get unless a test names one.
constexpr uint32_t kFixtureMtime = 1700000000;

class SyncFixture {
public:
    // The connection mode of the daemon and the peers on its way.
    struct Transport {
        // Direct, or through tinyproxy (CONNECTION_PROXY), sync-relay
        // (CONNECTION_TUNNEL) or both, tinyproxy first.
        ConnectionMode mode = CONNECTION_NORMAL;
        // UseSSL=true; the server serves TLS with |server_cert|.
        bool tls = false;
        // tinyproxy's settings; a user there is given to the daemon too,
        // so the proxy asks for Basic authentication and gets it.
        TinyproxyProcess::Options proxy;
        // sync-relay's settings (its certificate, a fault mode).
        RelayProcess::Options relay;
        // The certificate and key the server presents to a TLS client;
        // empty: the test certificate for 127.0.0.1.
        std::string server_cert;
        std::string server_key;
    };

    struct Options {
        Options() {}
        // More sync-test-server arguments ("--fault", "pull respond 2").
        std::vector<std::string> server_args;
        // More client.conf lines; they override the fixture's.
        std::string conf;
        // The debug switch file of the daemon: the sync engine's INFO lines
        // by default, so that a failing test's log tells its story.
        std::string debug_switch =
            "worker_debug=6\nsyncer_debug=6\nconflict_checker_debug=6\nclient_task_mgr_debug=6\n";
        // Start the daemon at construction (the server always starts).
        bool start_daemon = true;
        // Run fsevent-daemon too (the daemon's fsevent_socket, a short
        // fsevent_retry_ms), so that changes made in the watch folder while
        // the daemon runs reach it; the log then also holds each local
        // event the detector hands on ("push local event: ..."). Without it
        // the daemon learns of local changes only from its start-up rescan.
        bool watch_events = false;
        // Sync against that fixture's server instead of starting one; it
        // must outlive this fixture.
        SyncFixture* share_of = nullptr;
        // The client name, which this daemon's conflict copies carry.
        std::string client = kFixtureClient;
        Transport transport;
        // Added to the daemon's environment ("NAME=value").
        std::vector<std::string> environment;
    };

    SyncFixture() : SyncFixture(Options()) {}
    explicit SyncFixture(Options options);
    ~SyncFixture();
    SyncFixture(const SyncFixture&) = delete;
    SyncFixture& operator=(const SyncFixture&) = delete;

    TestServerProcess& server() { return *server_; }
    const std::string& client() const { return options_.client; }
    // The peers of the mode; null in the modes without them.
    TinyproxyProcess* proxy() { return proxy_.get(); }
    RelayProcess* relay() { return relay_.get(); }
    FakeUi& ui() { return ui_; }
    const DaemonLayout& layout() const { return *layout_; }
    std::string watch() const { return layout_->watch(); }
    // The watch folder followed by |path| ("/a/b").
    std::string Local(const std::string& path) const { return watch() + path; }

    // --- Processes ---
    void StartDaemon();
    // The environment additions of the daemon's next start.
    void SetDaemonEnvironment(std::vector<std::string> environment) { options_.environment = std::move(environment); }
    // Terminates the daemon with its command byte; its exit status.
    int StopDaemon();
    void RestartDaemon();
    // Writes command bytes to the daemon's standard input ("\x03" pause,
    // "\x02" resume).
    void SendCommand(const std::string& bytes);
    bool DaemonRunning() const { return daemon_ != nullptr; }
    // Started and not ended by itself since (no crash, no exit).
    bool DaemonAlive() const { return daemon_ && daemon_->Running(); }
    // The server stops and starts again on the same port and root.
    void StopServer();
    void StartServer();
    // The event daemon of live detection (null without it).
    FseventDaemonProcess* events() { return events_.get(); }
    // Live detection is in place: the detector registered the folder, the
    // start-up rescan is done and a probe written into the working
    // directory came back as a record. The probe is no change to sync
    // (that directory is never synced).
    testing::AssertionResult WaitDetecting(int timeout_ms = kIdleTimeoutMs) const;
    // The start-up rescan is over, so that a local change the test makes
    // from now on is not taken in by it (a slow run's rescan may end well
    // after the first sync looks idle). Needs client_task_mgr_debug=7 in
    // Options::debug_switch (live detection has it).
    testing::AssertionResult WaitStartupRescan(int timeout_ms = kIdleTimeoutMs) const;
    // The daemon's log shows the detector handing on a local event for
    // |path| ("/a/b"): it was seen live, not found by a rescan.
    bool DetectedLive(const std::string& path) const;
    // The server starts again presenting another certificate to TLS
    // clients.
    void RestartServer(const std::string& cert, const std::string& key);

    // --- The share, through the server's subcommands; each returns the
    // server's sync id afterwards (0 and a test failure when refused) ---
    uint64_t PutShare(const std::string& path, const std::string& content, uint32_t mtime = kFixtureMtime);
    uint64_t PutShareFile(const std::string& path, const std::string& local_file);
    uint64_t MkdirShare(const std::string& path);
    uint64_t RemoveShare(const std::string& path);
    uint64_t MoveShare(const std::string& from, const std::string& to);
    std::string ShareFile(const std::string& path) const { return server_->SharePath(path); }
    // The share holds a regular file at |path| with exactly |content|.
    bool ShareHolds(const std::string& path, const std::string& content) const;

    // --- The watch folder ---
    // Parents are made; |mtime| 0 keeps the time of writing.
    void WriteLocal(const std::string& path, const std::string& content, uint32_t mtime = 0) const;
    void MkdirLocal(const std::string& path) const;
    void RemoveLocal(const std::string& path) const;
    std::string ReadLocal(const std::string& path) const;
    bool ExistsLocal(const std::string& path) const;
    // Sets the time of the local |path| (never following a link).
    void TouchLocal(const std::string& path, uint32_t mtime) const;
    // Event paths of the entries in the watch folder whose names contain
    // "_<client>_" (this daemon's conflict copies).
    std::vector<std::string> ConflictCopies() const;
    // Names in the working directory besides the daemon's marker and lock:
    // what a transfer left behind.
    std::vector<std::string> WorkingDirectoryLeftovers() const;

    // --- What can be seen from outside ---
    uint64_t ServerSyncId() const;
    uint64_t StoredSyncId() const;
    // File-status rows as "full path=status", in path order.
    std::vector<std::string> FileStatusRows() const;
    int SyncingRows() const;
    std::string EventDb() const { return layout_->db() + "/event-db.sqlite"; }
    std::string FileStatusDb() const { return layout_->db() + "/file-status.sqlite"; }
    std::string ExcepList() const { return layout_->db() + "/excep.list"; }
    std::string Log() const { return layout_->log(); }
    // The request log's lines for |command| ("SCMD_EVT_RECV_2") and
    // |path|, split into their seven fields.
    std::vector<std::vector<std::string>> Requests(const std::string& command, const std::string& path) const;

    // Idle: the daemon stored the server's sync id and no file-status row
    // says "syncing", both twice in a row. A failure names what was seen.
    testing::AssertionResult WaitIdle(int timeout_ms = kIdleTimeoutMs) const;
    // Polls |condition| until it holds or the time is up.
    static bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = kIdleTimeoutMs);
    // The watch folder (without the working directory) and the share hold
    // the same entries: kinds, file contents and file times. Entries for
    // which |local_only| is true exist only locally and are not compared;
    // nor are those only on the share for which |share_only| is true.
    testing::AssertionResult TreesMatch(
        const std::function<bool(const std::string& path)>& local_only = nullptr,
        const std::function<bool(const std::string& path)>& share_only = nullptr) const;

    // TreesMatch, polled until it holds: for work the daemon finishes after
    // it looks idle (the entries of a folder kept as a conflict copy are
    // found by an expansion that runs after the copy was made).
    testing::AssertionResult WaitTreesMatch(const std::function<bool(const std::string& path)>& local_only = nullptr,
                                            int timeout_ms = kIdleTimeoutMs) const;

    static constexpr int kIdleTimeoutMs = 20000;

private:
    uint64_t Admin(const std::vector<std::string>& args) const;
    TestServerProcess::Options ServerOptions() const;
    // Starts the proxy and the relay the mode asks for; false when one
    // does not come up.
    bool StartTransportPeers();
    // The client.conf lines of the mode.
    std::string TransportConf() const;

    Options options_;
    FakeUi ui_;
    std::unique_ptr<FseventDaemonProcess> events_;
    std::unique_ptr<TestServerProcess> own_server_;
    TestServerProcess* server_ = nullptr;
    std::unique_ptr<TinyproxyProcess> proxy_;
    std::unique_ptr<RelayProcess> relay_;
    std::unique_ptr<DaemonLayout> layout_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// True for conflict copies made by the fixture's client.
bool IsFixtureConflictCopy(const std::string& path);
// True for such a copy and everything inside one.
bool InFixtureConflictCopy(const std::string& path);
