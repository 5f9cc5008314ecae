/*
 * Starts and stops the processes and threads that connection tests talk to, and builds the
 * client.conf lines that point the daemon at them. The relay goes through a ServiceProcess with
 * its certificate, fault mode and log levels passed as flags. Tinyproxy is forked directly with a
 * config written for each start, and is polled until it accepts connections or dies. The refusing
 * proxy is a thread that answers each request with one status line until its flag is set. The
 * tinyproxy and refusing-proxy objects keep their port across Stop, so a later Start can take the
 * same port again.
 */
#include "TransportPeers.h"

#include "PassCodec.h"
#include "SocketPeer.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

constexpr const char* kTinyproxy = "tinyproxy";
constexpr int kStartAttempts = 3;
constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kPollMs = 20;
// When execlp fails, the child exits with this status. StartOnPort sees the early exit through
// waitpid and reports the start as failed.
constexpr int kExecFailedStatus = 127;
constexpr int kRequestWaitMs = 2000;
// The relay's NOTE lines show each tunnel it opens and closes.
constexpr const char* kRelayLogLevels = "relay_debug=5\n";

bool Accepts(int port) { return ConnectLoopback(port).valid(); }

// The config keeps tinyproxy on loopback for both listening and clients. For example, port 8888
// with connect_ports {443} gives "Port 8888 ..." followed by one line, "ConnectPort 443".
// BasicAuth is added only when a user is set.
std::string TinyproxyConf(const TinyproxyProcess::Options& options, int port) {
    // Run as root, tinyproxy insists on dropping to a user and group.
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nUser nobody\nGroup nogroup\nTimeout 30\nMaxClients 20\n"
                       "Allow 127.0.0.1\nLogLevel Info\nDisableViaHeader Yes\n";
    if (!options.user.empty()) conf += "BasicAuth " + options.user + " " + options.password + "\n";
    for (int allowed : options.connect_ports) conf += "ConnectPort " + std::to_string(allowed) + "\n";
    return conf;
}

}  // namespace

// Both objects are statics made on the first call. The folder is constructed before the set, so it
// is destroyed after it. When writing fails, a test failure is added, but a set naming the folder
// is still returned.
const TestCertificateSet& TestCertificates() {
    static TestDir dir;
    static const TestCertificateSet set = [] {
        if (!WriteTestCertificateSet(dir.path())) ADD_FAILURE() << "cannot make the test certificates";
        return TestCertificateSet(dir.path());
    }();
    return set;
}

RelayProcess::RelayProcess() : RelayProcess(Options()) {}

// An empty cert means the test server certificate. The key is replaced along with it, so a key
// given without a cert is overwritten.
RelayProcess::RelayProcess(Options options) : options_(std::move(options)) {
    if (options_.cert.empty()) {
        options_.cert = TestCertificates().server_cert;
        options_.key = TestCertificates().server_key;
    }
}

// The log-levels file is rewritten on every start. Extra arguments come last, after the flags
// built from the options.
bool RelayProcess::Start() {
    const std::string levels = dir_.Write("log-levels", kRelayLogLevels);
    std::vector<std::string> args = {SYNC_RELAY_PATH, "--tls-cert", options_.cert, "--tls-key", options_.key,
                                     "--fault", options_.fault, "--timeout", std::to_string(options_.timeout),
                                     "--port", std::to_string(process_.port()), "--log-levels", levels};
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    return process_.Start(args, dir_ / "relay.log");
}

bool RelayProcess::Restart(Options options) {
    Stop();
    options_ = std::move(options);
    // The options were replaced, so the certificate default has to be applied again here, just as
    // in the constructor.
    if (options_.cert.empty()) {
        options_.cert = TestCertificates().server_cert;
        options_.key = TestCertificates().server_key;
    }
    return Start();
}

std::string RelayProcess::log() const { return ReadFileText(dir_ / "relay.log"); }

TinyproxyProcess::TinyproxyProcess() : TinyproxyProcess(Options()) {}

TinyproxyProcess::TinyproxyProcess(Options options) : options_(std::move(options)) {}

TinyproxyProcess::~TinyproxyProcess() { Stop(); }

bool TinyproxyProcess::Start() {
    // A nonzero port means an earlier run, and that port is kept so clients keep their settings.
    // There is only one try, and no fallback to another port.
    if (port_ != 0) {
        if (StartOnPort()) return true;
        ADD_FAILURE() << "tinyproxy did not come up again on port " << port_;
        return false;
    }
    // The port is chosen before tinyproxy binds it: another program may
    // take it in between, so a failed start tries another.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (StartOnce()) return true;
        Stop();
    }
    // Cleared so that the next Start picks a fresh port instead of reusing one that never came up.
    port_ = 0;
    ADD_FAILURE() << "tinyproxy did not come up (is it installed? scripts/setup.sh installs it)";
    return false;
}

bool TinyproxyProcess::Restart(Options options) {
    Stop();
    options_ = std::move(options);
    return Start();
}

bool TinyproxyProcess::StartOnce() {
    port_ = FreeLoopbackPort();
    return StartOnPort();
}

// The config is rewritten on each start, so options set by Restart take effect.
bool TinyproxyProcess::StartOnPort() {
    const std::string conf = dir_.Write("tinyproxy.conf", TinyproxyConf(options_, port_));
    const std::string log_path = dir_ / "tinyproxy.log";
    // In the child, stdin comes from /dev/null and both outputs go to the log. The -d flag keeps
    // tinyproxy in the foreground, so pid_ is the proxy itself and Stop can signal and reap it.
    pid_ = fork();
    if (pid_ == 0) {
        // Appended: a restart keeps what the earlier run logged.
        const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execlp(kTinyproxy, kTinyproxy, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(kExecFailedStatus);
    }
    // A failed fork leaves pid_ negative, so the Stop in Start's retry loop does nothing.
    if (pid_ < 0) return false;
    for (int waited = 0; waited < kStartTimeoutMs; waited += kPollMs) {
        // The child has already exited (for example, exec failed or the port was taken) and has
        // been reaped. pid_ is cleared so that Stop never signals a reaped pid. On a timeout, pid_
        // is kept, so Start's Stop still kills the child.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (Accepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}

// Sends SIGTERM and polls for up to five seconds, then sends SIGKILL and does a blocking wait.
// Clearing pid_ makes a second Stop, or the destructor, do nothing. port_ is kept for a later
// Start.
void TinyproxyProcess::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    pid_t done = 0;
    for (int waited = 0; waited < kStopTimeoutMs && done == 0; waited += kPollMs) {
        done = waitpid(pid_, nullptr, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string TinyproxyProcess::log() const { return ReadFileText(dir_ / "tinyproxy.log"); }

// The members are initialised in declaration order: the listener, then the port read from it, then
// the thread. The thread is declared last so that Serve starts only after the other members exist.
RefusingProxy::RefusingProxy(std::string status_line, int port)
    : listener_(std::make_unique<LoopbackListener>(port)),
      port_(listener_->port()),
      thread_([this, line = std::move(status_line)] { Serve(line); }) {}

// Accept waits at most one poll interval, so stop_ is checked at least that often. The head is
// read one byte at a time up to the blank line, so no bytes past the headers are consumed. An
// empty read (timeout or close) ends the head early, and the request is still answered and
// counted.
void RefusingProxy::Serve(const std::string& status_line) {
    while (!stop_.load()) {
        UniqueFd client = listener_->Accept(kPollMs);
        if (!client) continue;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string byte = ReadRaw(client.get(), 1, kRequestWaitMs);
            if (byte.empty()) break;
            head += byte;
        }
        // For "HTTP/1.1 502 Bad Gateway", this sends "HTTP/1.1 502 Bad Gateway\r\nContent-Length:
        // 0\r\n\r\n".
        WriteRaw(client.get(), status_line + "\r\nContent-Length: 0\r\n\r\n");
        ++answered_;
        // The client closes first, so the port is left without a lingering
        // connection for whoever takes it next.
        ReadToEnd(client.get(), kRequestWaitMs);
    }
}

// Serve notices the flag within one accept poll. The listener is released only after the join, so
// the port is freed once Serve no longer uses it. A second call skips the join and resets an empty
// pointer.
void RefusingProxy::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    listener_.reset();
}

std::string ProxyConfLines(int port, const std::string& user, const std::string& password) {
    std::string lines = "UseProxy=true\nProxySrvIP=127.0.0.1\nProxySrvPort=" + std::to_string(port) + "\n";
    if (user.empty()) return lines;
    std::string encoded;
    SyncPassEnc(password, encoded);
    return lines + "ProxyUsrName=\"" + user + "\"\nProxyPassword=\"" + encoded + "\"\n";
}

std::string TunnelConfLines(int port) {
    return "UseTunnel=true\nTunnelSrvIP=127.0.0.1\nTunnelSrvPort=" + std::to_string(port) + "\n";
}
