// The peers of the connection-mode tests: the test certificates, the relay
// (sync-relay), a real HTTP proxy (tinyproxy) and a refusing one, each on a
// free loopback port and stopped when the object goes; and the client.conf
// lines that lead the daemon through them.
#pragma once

#include "ServiceProcess.h"
#include "SocketPeer.h"
#include "TestCertificates.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Made once per test program, in a folder of its own.
const TestCertificateSet& TestCertificates();

// The TLS library writes with plain write(): a peer that is gone must give
// an error, not end the test program. (The daemon ignores the signal too.)
class IgnoreBrokenPipes : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

class RelayProcess {
public:
    struct Options {
        std::string cert;
        std::string key;
        // A fault mode of sync-relay (none, no-status, status-1, silence,
        // lowercase, malformed, endless).
        std::string fault = "none";
        uint32_t timeout = 10;
        std::vector<std::string> extra_args;
    };
    // The test certificate for 127.0.0.1.
    RelayProcess();
    explicit RelayProcess(Options options);

    // Started again after Stop, it listens on the same port, so that its
    // clients keep their settings.
    bool Start();
    int Stop() { return process_.Stop(); }
    // Stops it and starts it again on its port with |options|.
    bool Restart(Options options);
    int port() const { return process_.port(); }
    // What it logged: the tunnels it opened and closed, its refusals.
    std::string log() const;

private:
    Options options_;
    TestDir dir_;
    ServiceProcess process_;
};

class TinyproxyProcess {
public:
    struct Options {
        // Empty: no authentication.
        std::string user;
        std::string password;
        // Ports CONNECT may reach; empty: any.
        std::vector<int> connect_ports;
    };
    TinyproxyProcess();
    explicit TinyproxyProcess(Options options);
    ~TinyproxyProcess();
    TinyproxyProcess(const TinyproxyProcess&) = delete;
    TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;

    // Starts it and waits until it accepts connections; false (with a test
    // failure added) when it does not come up. Started again after Stop, it
    // listens on the same port.
    bool Start();
    void Stop();
    // Stops it and starts it again on its port with |options|.
    bool Restart(Options options);
    int port() const { return port_; }
    // What tinyproxy logged.
    std::string log() const;

private:
    bool StartOnce();
    bool StartOnPort();

    Options options_;
    TestDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// An HTTP proxy that answers every request with one status line ("HTTP/1.1
// 502 Bad Gateway") and no tunnel: a gateway whose next hop is down, which
// tinyproxy cannot be made to play. It listens on |port| (0: a free one)
// until Stop, so that a real proxy can take the port after it.
class RefusingProxy {
public:
    RefusingProxy(std::string status_line, int port = 0);
    ~RefusingProxy() { Stop(); }
    RefusingProxy(const RefusingProxy&) = delete;
    RefusingProxy& operator=(const RefusingProxy&) = delete;

    int port() const { return port_; }
    // Requests answered so far.
    int answered() const { return answered_.load(); }
    void Stop();

private:
    void Serve(const std::string& status_line);

    std::unique_ptr<LoopbackListener> listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// client.conf lines that send the daemon through the HTTP proxy at |port|,
// with Basic credentials when |user| is not empty (the password stored in
// the password-field encoding, as client.conf holds it).
std::string ProxyConfLines(int port, const std::string& user = std::string(),
                           const std::string& password = std::string());
// client.conf lines that send the daemon through the relay at |port|.
std::string TunnelConfLines(int port);
