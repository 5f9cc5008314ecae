// A sync-test-server process for end-to-end tests: its own root folder, a
// free loopback port, a users file, and the means to change the share,
// inject faults and read the request log. The process is stopped when the
// object goes.
#pragma once

#include "Channel.h"
#include "ProtoClient.h"
#include "RunProgram.h"
#include "ServiceProcess.h"
#include "TestDir.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The accounts of the default users file; each session is valid from the
// start.
constexpr const char* kTestServerUser = "alice";
constexpr const char* kTestServerPassword = "secret";
constexpr const char* kTestServerSession = "alice-session";
constexpr const char* kTestServerUser2 = "bob";
constexpr const char* kTestServerPassword2 = "hunter2";
constexpr const char* kTestServerSession2 = "bob-session";

class TestServerProcess {
public:
    struct Options {
        Options();
        // Lines of the users file.
        std::string users;
        uint32_t keepalive = 30;
        // More command-line arguments (--fault RULE, --max-file-size N ...).
        std::vector<std::string> extra_args;
    };

    TestServerProcess();
    explicit TestServerProcess(Options options);
    ~TestServerProcess();
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    // Starts the program and waits for the port it prints; false (with a
    // test failure added) when it does not come up. Started again after
    // Stop, it serves the same root on the same port.
    bool Start();
    // Ends the process (SIGTERM, then SIGKILL if it lingers); its exit
    // status, or -1 when it did not exit normally.
    int Stop();
    // SIGKILL, as a crash or a power cut ends it; Start serves again.
    void Kill() { process_.Kill(); }

    int port() const { return process_.port(); }
    // The server's --root folder.
    const std::string& root() const { return root_; }
    // Where the share keeps |path| ("/a/b") as a plain file.
    std::string SharePath(const std::string& path) const;
    // A scratch folder for the test's local files, outside the root.
    const TestDir& scratch() const { return dir_; }

    // Runs a subcommand on this server's root: {"put", "/a", local}.
    ProgramResult Admin(std::vector<std::string> args) const;
    // Replaces the fault control file's rules (one rule per line).
    void SetFaults(const std::string& rules) const;
    std::vector<std::string> RequestLogLines() const;
    // The fields of the request log's lines for |command| (its wire name,
    // "SCMD_EVT_SEND") and, when given, |path|, in order.
    std::vector<std::vector<std::string>> Requests(const std::string& command,
                                                   const std::string& path = std::string()) const;
    // Where to reach the server, for the self-contained client calls.
    AuthInfo Auth(const std::string& session = kTestServerSession) const;
    // Opens |channel| to the server; 0 or the channel's failure.
    int Connect(Channel& channel) const;

private:
    Options options_;
    TestDir dir_;
    std::string root_;
    ServiceProcess process_;
};
