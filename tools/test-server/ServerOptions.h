// The command line of sync-test-server:
//
//   sync-test-server --root DIR [--port N] [--users FILE] [--keepalive SECONDS]
//                    [--pass-key HEX8] [--faults FILE] [--fault RULE]...
//                    [--request-log FILE] [--log-levels FILE]
//                    [--max-file-size BYTES] [--events-per-pull N]
//                    [--held-folder-upload ok|conflict]
//                    [--tls-cert PEM --tls-key PEM] [--view NAME]...
//                    [--max-connections N]
//   sync-test-server put   --root DIR /remote/path LOCAL_FILE
//   sync-test-server mkdir --root DIR /remote/path
//   sync-test-server rm    --root DIR /remote/path
//   sync-test-server mv    --root DIR /from /to
#pragma once

#include "PassCodec.h"

#include <cstdint>
#include <string>
#include <vector>

enum class ServerMode { kServe, kPut, kMkdir, kRemove, kMove };

struct ServerOptions {
    static constexpr uint32_t kDefaultKeepAlive = 60;
    static constexpr uint64_t kDefaultMaxFileSize = 64ULL << 30;
    static constexpr uint32_t kDefaultEventsPerPull = 10000;
    static constexpr uint32_t kDefaultMaxConnections = 256;

    ServerMode mode = ServerMode::kServe;
    std::string root;
    // 0: the system picks a free port, which is printed.
    uint32_t port = 0;
    std::string users_file;
    uint32_t keepalive = kDefaultKeepAlive;
    EncChallenge pass_key = kDefaultEncChallenge;
    // Empty: DIR/faults and DIR/requests.log.
    std::string faults_file;
    std::string request_log;
    std::vector<std::string> fault_rules;
    std::string log_levels;
    // Largest file an upload may announce.
    uint64_t max_file_size = kDefaultMaxFileSize;
    // Events per pull answer; a longer backlog takes several pulls.
    uint32_t events_per_pull = kDefaultEventsPerPull;
    // The upload of a folder the share already holds as a folder is
    // answered 9, as some servers do, instead of 1.
    bool held_folder_conflict = false;
    // With both, a client that opens with the TLS request packet gets TLS.
    std::string tls_cert;
    std::string tls_key;
    // Shares offered beside the first, "home", each by the view list and
    // the sign-in; all of them serve the one share folder.
    std::vector<std::string> extra_views;
    // More connections than this at once are closed as they arrive, as a
    // busy server does.
    uint32_t max_connections = kDefaultMaxConnections;
    // The subcommands' paths.
    std::vector<std::string> arguments;
};

// 0, or -1 with |error| saying what is wrong (the caller prints the usage).
// --help anywhere sets |help| and returns 0.
int ParseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error, bool& help);
const char* ServerUsage();
