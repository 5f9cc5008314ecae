// client.conf as the daemon reads it at start-up: the key=value reader and
// what the configuration makes of each value (ports, counts, switches,
// the password-field key and the encoded proxy password).
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "ConfWriter.h"
#include "Config.h"
#include "PassCodec.h"
#include "SFSysInfo.h"

#include <map>

namespace {

// Writes the entries with the project's configuration writer and returns the file's bytes. A key
// the writer refuses aborts the seed build, and the message names that key.
std::string Written(const std::map<std::string, std::string>& entries) {
    const std::string path = FuzzScratchPath("seed.conf");
    std::string bad_key;
    if (upgrade::ConfWriter::Write(path, entries, bad_key) != upgrade::ConfWriter::OK)
        FuzzFail("the configuration writer refused '%s'", bad_key.c_str());
    return FuzzReadFile(path);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchPath("client.conf");
    // The reader takes a path, so each input is first written to the same scratch file.
    FuzzWriteFile(path, data, size);
    int result;
    {
        // Kept in its own scope, so the object is destroyed before the key reset below. The
        // verdict comes from IsLoaded alone, while the checks that follow run whether or not
        // loading succeeded.
        SFSysInfo info(path);
        result = info.IsLoaded() ? 0 : 1;
        // Whatever the input, each getter must stay within its range, even when the file was
        // refused; any value outside it aborts the run with the value in the message.
        FUZZ_CHECK(info.WorkerCountGet() >= 1 && info.WorkerCountGet() <= SFSysInfo::kMaxWorkerCount,
                   "worker count %d out of range", info.WorkerCountGet());
        FUZZ_CHECK(info.PortGet() >= 0 && info.PortGet() <= SFSysInfo::kMaxPort, "port %d", info.PortGet());
        FUZZ_CHECK(info.UIPortGet() >= 0 && info.UIPortGet() <= SFSysInfo::kMaxPort, "ui port %d",
                   info.UIPortGet());
        FUZZ_CHECK(info.MaxPullEventsGet() > 0, "max pull events %d", info.MaxPullEventsGet());
        info.LogClientInfo();
        // Command byte 4 reads the server and port again from the same file.
        info.ReloadIP(path);
        FUZZ_CHECK(info.PortGet() >= 0 && info.PortGet() <= SFSysInfo::kMaxPort, "reloaded port %d",
                   info.PortGet());
    }
    // "pass_key" sets a process-wide key: each input starts from the default.
    SetEncChallenge(kDefaultEncChallenge);
    // The verdict was taken inside the scope and outlives the configuration object.
    return result;
}

std::vector<FuzzSeed> FuzzSeeds() {
    std::string proxy_password;
    // Encoded with the project's own encoder, so the seed carries an encoded proxy password, as a
    // written file would.
    SyncPassEnc("proxy secret", proxy_password);
    // A file written with every kind of value must load, including one with embedded quotes that
    // the writer has to quote.
    const std::map<std::string, std::string> full = {
        {"user", "alice"},          {"password", "pw"},
        {"client", "alice@host"},   {"session", "0123456789abcdef"},
        {"server", "127.0.0.1"},    {"port", "8777"},
        {"watch", "/home/alice/My Sync"}, {"db_loc", "/var/lib/sync/db"},
        {"worker_count", "5"},      {"proto_version", "40"},
        {"native_client", "false"}, {"is_share", "true"},
        {"UseSSL", "true"},         {"UseProxy", "true"},
        {"ProxySrvIP", "10.0.0.1"}, {"ProxySrvPort", "3128"},
        {"ProxyUsrName", "bob"},    {"ProxyPassword", proxy_password},
        {"UseTunnel", "true"},      {"TunnelSrvIP", "192.0.2.7"},
        {"TunnelSrvPort", "443"},   {"ConnectionMode", "2"},
        {"pass_key", "0a1b2c3d"},   {"pid_dir", "/run/sync"},
        {"ui_port", "17695"},       {"max_pull_events", "500"},
        {"quoted", "say \"hi\""},
    };
    // Besides the written files, hand-written seeds add comments, blank lines, spaces around the
    // equals sign and an empty quoted value. The bad seeds cover unquoted empties, open quotes,
    // missing equals signs, blanks and control bytes in values, and over-long keys and values.
    return {
        {"valid-full", Written(full), true},
        {"valid-minimal", Written({{"session", "s"}, {"server", "127.0.0.1"}, {"port", "1"}}), true},
        {"valid-comments", "# a comment\n\n  user = alice   # trailing\nempty=\"\"\n", true},
        // Values the file may hold but the configuration rejects: still read.
        {"valid-rejected-values",
         "port=70000\nworker_count=999\nui_port=-1\npass_key=xyz\nmax_pull_events=0\nProxyPassword=!!\n", true},
        {"bad-unquoted-empty", "user=\n", false},
        {"bad-open-quote", "watch=\"/a b\n", false},
        {"bad-no-equals", "user alice\n", false},
        {"bad-blank-in-value", "watch=/a b\n", false},
        {"bad-control-in-quotes", std::string("user=\"a\x01" "b\"\n"), false},
        {"bad-long-key", std::string(1024, 'k') + "=v\n", false},
        {"bad-long-value", "v=" + std::string(1024, 'x') + "\n", false},
    };
}
