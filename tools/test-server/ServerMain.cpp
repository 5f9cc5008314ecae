// sync-test-server: a stand-in for the sync server, for end-to-end tests,
// the demo and benchmarks. See ServerOptions.h for the command line.
#include "Accounts.h"
#include "AdminCommands.h"
#include "FaultInjector.h"
#include "Logger.h"
#include "PassCodec.h"
#include "ProtoCommon.h"
#include "RequestLog.h"
#include "Server.h"
#include "ServerOptions.h"
#include "ShareStore.h"
#include "SslSession.h"
#include "StopSignals.h"

#include <cstdio>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "test-server"

namespace {

// 1 is for failures while setting up or serving, 2 for a bad command line.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The one stop flag for the whole process: InstallStopSignals raises it, and the accept loop, the
// connection waits and the delay loop read it.
StopFlag g_stop{0};

// The rule texts were already checked by ParseServerOptions; they are parsed again here to build
// the rules. Any parse failure makes the server exit with kExitFailure.
int LoadFaults(const ServerOptions& options, FaultInjector& faults) {
    for (const std::string& text : options.fault_rules) {
        FaultRule rule;
        std::string error;
        if (!ParseFaultRule(text, rule, error)) return -1;
        faults.AddRule(rule);
    }
    // The control file defaults to a file in the root: with --root /srv/share it is
    // /srv/share/faults.
    faults.SetControlFile(options.faults_file.empty() ? options.root + "/faults" : options.faults_file);
    return 0;
}

int Serve(const ServerOptions& options, ShareStore& store) {
    Accounts accounts;
    std::string error;
    // Without a users file the accounts start empty.
    if (!options.users_file.empty() && accounts.Load(options.users_file, error) != 0) {
        fprintf(stderr, "sync-test-server: %s\n", error.c_str());
        return kExitFailure;
    }
    // A certificate and key that do not work together fail at startup, before listening, rather
    // than on the first TLS client.
    if (!options.tls_cert.empty() && !CanServeWith(options.tls_cert, options.tls_key)) {
        fprintf(stderr, "sync-test-server: cannot use the certificate %s with the key %s\n", options.tls_cert.c_str(),
                options.tls_key.c_str());
        return kExitFailure;
    }
    FaultInjector faults;
    RequestLog log;
    // The request log defaults to requests.log in the root, so a serving server always keeps one;
    // failing to open it ends the run.
    if (LoadFaults(options, faults) != 0 ||
        log.Open(options.request_log.empty() ? options.root + "/requests.log" : options.request_log) != 0)
        return kExitFailure;
    InstallStopSignals(g_stop);
    ServerContext context{options, store, accounts, faults, log, g_stop};
    Server server(context);
    if (server.Listen(options.port) != 0) return kExitFailure;
    // The one line on standard output: whoever started us needs the port.
    printf("%u\n", server.Port());
    fflush(stdout);
    LOG_NOTE("serving '%s' on 127.0.0.1:%u\n", options.root.c_str(), server.Port());
    server.Run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    std::string error;
    bool help = false;
    // ParseServerOptions returns early on --help, so help is shown even when other words are
    // wrong.
    if (ParseServerOptions(argc, argv, options, error, help) != 0) {
        fprintf(stderr, "sync-test-server: %s\n%s", error.c_str(), ServerUsage());
        return kExitUsage;
    }
    if (help) {
        printf("%s", ServerUsage());
        return 0;
    }
    Logger::Initialize(Logger::TYPE_STDERR, "", options.log_levels, 0);
    // The pass key and the protocol version are set before the store opens and before any mode
    // runs.
    SetEncChallenge(options.pass_key);
    ProtoInit(kProtoDefaultVersion);
    ShareStore store;
    // Serving opens the store in serving mode; the put, mkdir, rm and mv modes run one change on
    // it and exit with its result.
    const bool serving = options.mode == ServerMode::kServe;
    if (store.Open(options.root, serving) != 0) return kExitFailure;
    return serving ? Serve(options, store) : RunAdminCommand(options, store);
}
