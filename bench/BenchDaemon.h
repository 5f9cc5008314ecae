// A share served by sync-test-server and a sync-daemon syncing it, for the
// benchmarks that run the daemon end to end as a user would.
#pragma once

#include "BenchSupport.h"

#include <cstdint>
#include <string>
#include <vector>

// A source tree written by the benchmark: what the share and rsync serve.
struct BenchSourceTree {
    std::string root;
    std::vector<std::string> paths;  // "/a/b", below root
    uint64_t bytes = 0;
};

// |count| files of |size| bytes in folders of a thousand.
bool WriteSmallSourceTree(BenchSourceTree& tree, uint64_t count, uint64_t size);
// One file "/large.bin" of |size| random bytes.
bool WriteLargeSourceTree(BenchSourceTree& tree, uint64_t size);
// Both under |dir|: "small-source" (left empty when |count| is 0) and
// "large-source"; false, said on standard error, when they cannot be written.
bool WriteSourceTrees(const BenchDir& dir, uint64_t count, uint64_t small_size, uint64_t large_size,
                      BenchSourceTree& small, BenchSourceTree& large);

// One number from a query on an SQLite database; 0 when there is none.
uint64_t ReadDatabaseNumber(const std::string& db_path, const char* sql);

// The content transfers of one path in the test server's request log.
struct LoggedTransfers {
    uint64_t bytes = 0;
    int count = 0;
    bool whole = false;  // some transfer sent the whole content
};
// Those logged after byte |offset| of the log at |log|.
LoggedTransfers TransfersInLog(const std::string& log, uint64_t offset, const std::string& path);

// The rsync daemon on 127.0.0.1 serving one folder as module "tree".
class BenchRsyncd {
public:
    bool Start(const BenchDir& dir, const std::string& name, const std::string& folder, bool writable);
    std::string url() const;
    int port() const { return port_; }

private:
    BenchProcess process_;
    int port_ = 0;
};

// The server's and the daemon's stored sync ids.
uint64_t ServerSyncId(const std::string& server_root);
uint64_t DaemonSyncId(const std::string& app_dir);

// A share under |dir|/|name|-server (filled from |tree| before the server
// starts), its server, and a daemon layout under |dir|/|name| whose
// client.conf holds |extra_conf| lines after the usual keys.
class BenchSyncPair {
public:
    BenchSyncPair(const BenchDir& dir, const std::string& name);

    bool FillShare(const BenchSourceTree& tree);
    // |server_args| are added to the server's command line.
    bool StartServer(const std::vector<std::string>& server_args = {});
    bool StartDaemon(const std::string& extra_conf = std::string());
    // The daemon started next reaches the server at |port| (a relay in
    // front of it) instead of the server's own port.
    void SetDaemonPort(int port) { daemon_port_ = port; }
    int server_port() const { return server_.port(); }
    // Waits until the daemon stored the server's current sync id.
    bool WaitForSync(int timeout_ms);
    // Puts |local| at |path| on the running server's share.
    bool PutOnServer(const std::string& path, const std::string& local);
    // Tells the daemon to terminate and waits for it.
    void StopDaemon();
    // Rows of files present in the daemon's event database.
    uint64_t RecordedFiles() const;
    // Waits until the daemon recorded at least |files| files (an upload's
    // end: the daemon's own changes leave the server's sync id moving).
    bool WaitForRecordedFiles(uint64_t files, int timeout_ms) const;

    pid_t daemon_pid() const { return daemon_.pid(); }
    pid_t server_pid() const { return server_.pid(); }
    const std::string& watch() const { return watch_; }
    const std::string& app() const { return app_; }
    const std::string& server_root() const { return server_root_; }

private:
    std::string base_;
    std::string watch_;
    std::string app_;
    std::string server_root_;
    std::string users_;
    BenchServer server_;
    BenchProcess daemon_;
    int daemon_port_ = 0;  // 0: the server's own
};
