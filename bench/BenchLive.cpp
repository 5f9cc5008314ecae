/*
 * Runs sync-test-server with a request log, fsevent-daemon on a socket and sync-daemon with short
 * waits on one bench folder, and tells from the log when a written file reached the share.
 * CommitWatcher tails the log incrementally, keeping its read offset and any unfinished line
 * between polls, and collects the paths of uploads the server answered with "1". The expected
 * order is LiveSetup::Start, then WaitLive to be sure the chain works, then the timed writes
 * checked with WaitFor, then Stop.
 */
#include "BenchLive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

constexpr const char* kUploadCommand = "SCMD_EVT_RECV_2";
constexpr const char* kResponseOk = "1";
// The request log is read this often while a file is waited for.
constexpr useconds_t kPollMicroseconds = 200;
constexpr double kStartTimeoutSeconds = 60;
constexpr double kWarmUpTimeoutSeconds = 1.0;
constexpr size_t kRequestLogPathField = 2;
constexpr size_t kRequestLogResponseField = 3;
// The daemon's waits, short as in the tests; its own log stays quiet.
constexpr const char* kDaemonConf =
    "pull_interval_ms=500\nretry_wait_ms=100\nlong_retry_wait_ms=500\nidle_poll_ms=50\nfsevent_retry_ms=200\n";

}  // namespace

// Reads from the saved offset to the current end and passes only complete lines to Take. With
// "A\nB" read, Take gets "A" and "B" waits in partial_ for the rest of its line.
void CommitWatcher::Poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t start = 0;
    for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
        Take(partial_.substr(start, end - start));
        start = end + 1;
    }
    partial_.erase(0, start);
}

bool CommitWatcher::WaitFor(const std::string& path, double timeout_seconds) {
    const double deadline = NowSeconds() + timeout_seconds;
    // Polls before the first check, so a path already committed returns at once.
    for (Poll(); !Committed(path); Poll()) {
        if (NowSeconds() > deadline) return false;
        usleep(kPollMicroseconds);
    }
    return true;
}

// At least four fields are needed; committed_ is a set, so a path uploaded twice counts once.
void CommitWatcher::Take(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() > kRequestLogResponseField && fields[0] == kUploadCommand &&
        fields[kRequestLogResponseField] == kResponseOk) {
        committed_.insert(fields[kRequestLogPathField]);
    }
}

bool LiveSetup::Start() {
    const std::string users = dir / "users";
    WriteBenchUsers(users);
    request_log = dir / "requests.log";
    // The server picks its own port, read back by BenchServer.
    if (!server.Start(SYNC_TEST_SERVER_PATH, dir / "root", users, {"--request-log", request_log})) {
        fprintf(stderr, "cannot start sync-test-server\n");
        return false;
    }
    const std::string socket_path = dir / "fsevent.sock";
    if (!events.Start({FSEVENT_DAEMON_PATH, "--socket", socket_path})) return false;
    // The event-daemon's socket is added to the short waits so the daemon listens to it.
    const std::string conf = WriteDaemonLayout(dir, "client", server.port(), kBenchSession,
                                               std::string(kDaemonConf) + "fsevent_socket=\"" + socket_path + "\"\n");
    watch = dir / "client/watch";
    daemon_log = dir / "client/app/log/syncfolder_c.log";
    return daemon.Start({SYNC_DAEMON_PATH, conf});
}

void LiveSetup::Stop() {
    daemon.Send("\x01");
    // Waits up to the default 60 s after the stop byte.
    daemon.Wait();
}

// The text doubles until long enough and is then cut: index 12, size 10 gives "12:" → "12:12:" →
// "12:12:12:12:" → "12:12:12:1".
bool WriteSmall(const std::string& path, uint64_t index, size_t size) {
    std::string text = std::to_string(index) + ":";
    while (text.size() < size) text += text;
    text.resize(size);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Each attempt writes a new name and waits 1 s for it, for up to 60 s in all; an earlier file
// committing late does not end the wait.
bool WaitLive(LiveSetup& live, CommitWatcher& commits, size_t file_size) {
    const double deadline = NowSeconds() + kStartTimeoutSeconds;
    for (int attempt = 0; NowSeconds() < deadline; ++attempt) {
        const std::string path = "/warm-up-" + std::to_string(attempt);
        if (!WriteSmall(live.watch + path, attempt, file_size)) return false;
        if (commits.WaitFor(path, kWarmUpTimeoutSeconds)) return true;
    }
    return false;
}

// A missing log counts 0.
int RescanLines(const std::string& log_path) {
    std::ifstream in(log_path);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find("rescan") != std::string::npos;
    return count;
}
