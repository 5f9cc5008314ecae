// The initial download of a share into an empty watch folder, timed end
// to end: from the start of sync-daemon until it has stored the server's
// sync id (every file is in place and recorded). Two shares: many small
// files, then one large file. The same trees are then fetched by
// "rsync -a" from an rsync daemon on 127.0.0.1 in the same run, and the
// ratios printed.
//
//   download_bench [small_count [small_size [large_size]]]
//                  defaults 10000 4K 1G; sizes take K, M and G suffixes
#include "AdminCommands.h"
#include "BenchSupport.h"
#include "ShareStore.h"
#include "SqliteHandle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultSmallCount = 10000;
constexpr uint64_t kDefaultSmallSize = 4096;
constexpr uint64_t kDefaultLargeSize = 1ULL << 30;
constexpr uint64_t kFilesPerFolder = 1000;
constexpr const char* kSession = "bench-session";
constexpr int kPollMs = 20;
constexpr int kDaemonTimeoutMs = 3600 * 1000;
constexpr int kRsyncStartTimeoutMs = 10000;
// Above this size content is random rather than a repeated pattern.
constexpr uint64_t kPatternLimit = 1 << 20;

struct Figures {
    double seconds = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
};

bool WriteContent(const std::string& path, uint64_t size, uint32_t seed) {
    if (size > kPatternLimit) return WriteRandomFile(path, size, seed);
    std::string text = std::to_string(seed) + ":";
    while (text.size() < size) text += text;
    text.resize(size);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

void MakeFolder(const std::string& path) { mkdir(path.c_str(), 0755); }

// The source tree: what rsync serves and what the share holds.
struct Tree {
    std::string root;
    std::vector<std::string> paths;  // "/a/b", below root
    uint64_t bytes = 0;
};

bool WriteSmallTree(Tree& tree, uint64_t count, uint64_t size) {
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

bool WriteLargeTree(Tree& tree, uint64_t size) {
    MakeFolder(tree.root);
    tree.paths.push_back("/large.bin");
    tree.bytes = size;
    return WriteContent(tree.root + "/large.bin", size, 7);
}

// The share as the server keeps it, filled before the server starts.
bool FillShare(const std::string& root, const Tree& tree) {
    ShareStore store;
    if (store.Open(root, false) != 0) return false;
    for (const std::string& path : tree.paths) {
        std::string error;
        if (PutFile(store, path, tree.root + path, error) != StoreStatus::kOk) {
            fprintf(stderr, "cannot put %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

uint64_t ReadNumber(const std::string& db_path, const char* sql) {
    if (access(db_path.c_str(), R_OK) != 0) return 0;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return 0;
    }
    SqliteDb db(raw);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr) != SQLITE_OK) return 0;
    SqliteStmt stmt(statement);
    return sqlite3_step(statement) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(statement, 0)) : 0;
}

// Starts the daemon and waits until it stored the server's sync id.
bool TimeDaemon(const BenchDir& dir, const std::string& name, const Tree& tree, Figures& figures) {
    const std::string server_root = dir / (name + "-server");
    const std::string users = dir / (name + "-users");
    std::ofstream(users) << "bench:bench:" << kSession << "\n";
    chmod(users.c_str(), 0600);
    if (!FillShare(server_root, tree)) return false;
    const uint64_t target = ReadNumber(server_root + "/server.db", "SELECT value FROM state WHERE key = 'sync_id'");
    BenchServer server;
    if (!server.Start(SYNC_TEST_SERVER_PATH, server_root, users)) {
        fprintf(stderr, "cannot start sync-test-server\n");
        return false;
    }
    const std::string conf = WriteDaemonLayout(dir, name, server.port(), kSession, "idle_poll_ms=100\n");
    const std::string event_db = dir / (name + "/app/db/event-db.sqlite");
    BenchProcess daemon;
    const double start = NowSeconds();
    if (!daemon.Start({SYNC_DAEMON_PATH, conf})) return false;
    for (int waited = 0; ReadNumber(event_db, "SELECT value FROM config_table WHERE key = 'sync_id'") != target;
         waited += kPollMs) {
        if (waited > kDaemonTimeoutMs) {
            fprintf(stderr, "sync-daemon did not finish\n");
            return false;
        }
        usleep(kPollMs * 1000);
    }
    figures.seconds = NowSeconds() - start;
    figures.files = tree.paths.size();
    figures.bytes = tree.bytes;
    daemon.Send("\x01");
    daemon.Wait();
    for (const std::string& path : tree.paths) {
        if (!SameContent(tree.root + path, dir / (name + "/watch" + path))) {
            fprintf(stderr, "%s differs after the download\n", path.c_str());
            return false;
        }
    }
    return true;
}

// Whether something accepts connections on the loopback port.
bool Listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) close(fd);
    return connected;
}

// rsync -a from an rsync daemon serving |tree| on 127.0.0.1.
bool TimeRsync(const BenchDir& dir, const std::string& name, const Tree& tree, Figures& figures) {
    const int port = FreeLoopbackPort();
    const std::string conf = dir / (name + "-rsyncd.conf");
    std::ofstream(conf) << "use chroot = no\nuid = " << getuid() << "\ngid = " << getgid() << "\naddress = 127.0.0.1\n"
                        << "[tree]\npath = " << tree.root << "\nread only = yes\n";
    BenchProcess rsyncd;
    if (!rsyncd.Start({"rsync", "--daemon", "--no-detach", "--config=" + conf, "--port=" + std::to_string(port)}))
        return false;
    const std::string source = "rsync://127.0.0.1:" + std::to_string(port) + "/tree/";
    bool up = false;
    for (int waited = 0; !up && waited < kRsyncStartTimeoutMs; waited += kPollMs) {
        up = Listening(port);
        if (!up) usleep(kPollMs * 1000);
    }
    if (!up) {
        fprintf(stderr, "the rsync daemon did not come up\n");
        return false;
    }
    const std::string target = dir / (name + "-rsync") + "/";
    const double start = NowSeconds();
    if (RunProgram({"rsync", "-a", source, target}) != 0) return false;
    figures.seconds = NowSeconds() - start;
    figures.files = tree.paths.size();
    figures.bytes = tree.bytes;
    return true;
}

void Print(const char* what, const Figures& daemon, const Figures& rsync) {
    printf("%s: %llu files, %.1f MB\n", what, static_cast<unsigned long long>(daemon.files),
           Mebibytes(daemon.bytes));
    printf("  sync-daemon: %8.2f s  %9.0f files/s  %8.1f MB/s\n", daemon.seconds, daemon.files / daemon.seconds,
           Mebibytes(daemon.bytes) / daemon.seconds);
    printf("  rsync -a:    %8.2f s  %9.0f files/s  %8.1f MB/s\n", rsync.seconds, rsync.files / rsync.seconds,
           Mebibytes(rsync.bytes) / rsync.seconds);
    printf("  ratio (sync-daemon time / rsync time): %.2f\n", daemon.seconds / rsync.seconds);
}

// Whether |program| is found on the PATH.
bool OnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::string folders = path ? path : "";
    for (size_t start = 0; start <= folders.size();) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

uint64_t Argument(int argc, char** argv, int index, uint64_t fallback) {
    return argc > index ? ParseSize(argv[index]) : fallback;
}

bool Run(const BenchDir& dir, const char* what, const std::string& name, Tree& tree) {
    Figures daemon, rsync;
    if (!TimeDaemon(dir, name, tree, daemon) || !TimeRsync(dir, name, tree, rsync)) return false;
    Print(what, daemon, rsync);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = Argument(argc, argv, 1, kDefaultSmallCount);
    const uint64_t small_size = Argument(argc, argv, 2, kDefaultSmallSize);
    const uint64_t large_size = Argument(argc, argv, 3, kDefaultLargeSize);
    if ((count == 0 && argc > 1) || large_size == 0) {
        fprintf(stderr, "usage: download_bench [small_count [small_size [large_size]]]\n");
        return 2;
    }
    if (!OnPath("rsync")) {
        fprintf(stderr, "rsync is not installed (scripts/setup.sh installs it)\n");
        return 1;
    }
    BenchDir dir;
    Tree small{dir / "small-source", {}, 0};
    Tree large{dir / "large-source", {}, 0};
    if (!WriteSmallTree(small, count, small_size) || !WriteLargeTree(large, large_size)) {
        fprintf(stderr, "cannot write the source trees\n");
        return 1;
    }
    if (!Run(dir, "small files", "small", small) || !Run(dir, "large file", "large", large)) return 1;
    return 0;
}
