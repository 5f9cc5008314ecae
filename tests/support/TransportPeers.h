// The peers of the connection-mode tests: the test certificates, the relay
// (sync-relay) and a real HTTP proxy (tinyproxy), each on a free loopback
// port and stopped when the object goes.
#pragma once

#include "ServiceProcess.h"
#include "TestCertificates.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <string>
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

    bool Start();
    int Stop() { return process_.Stop(); }
    int port() const { return process_.port(); }

private:
    Options options_;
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
    // failure added) when it does not come up.
    bool Start();
    void Stop();
    int port() const { return port_; }
    // What tinyproxy logged.
    std::string log() const;

private:
    bool StartOnce();

    Options options_;
    TestDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};
