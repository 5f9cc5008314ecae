/*
 * Checks SFSysInfo's reading of a key=value configuration file: quoted values with trailing #
 * comments, file paths built under db_loc, a client name and worker count derived from other keys,
 * and range checks that fall back to defaults. It also covers the placeholders left when the file
 * can't be loaded, ReloadIP, which takes only the server and port, and proxy passwords decoded
 * with the key named by pass_key. The last two tests cover the TLS and relay-key settings and
 * their defaults.
 */
#include "PassCodec.h"
#include "SFSysInfo.h"
#include "TestDir.h"

#include <gtest/gtest.h>

namespace {

// The proxy password is stored encoded by SyncPassEnc, so getting the plain text back shows it is
// decoded on load. The quoted watch value keeps its inner space and loses the trailing "# the
// folder". Each database file name is joined to db_loc. The protocol version, UI port and pid
// directory are not in the file and come back with fixed values.
TEST(SFSysInfo, ReadsSettingsAndDerivesPaths) {
    TestDir dir;
    std::string proxy_password;
    SyncPassEnc("proxy secret", proxy_password);
    std::string path = dir.Write("client.conf",
                                 "user=alice\nsession=S1\nserver=10.0.0.5\nport=7690\n"
                                 "watch = \"/home/a b/Sync\" # the folder\ndb_loc=/var/db\n"
                                 "UseSSL=true\nUseProxy=True\nProxyPassword=" +
                                     proxy_password + "\nProxySrvPort=3128\nworker_count=5\n");
    SFSysInfo info(path);
    EXPECT_TRUE(info.IsLoaded());
    EXPECT_EQ(info.UserGet(), "alice");
    EXPECT_EQ(info.ClientGet(), "alice@Quillbox");
    EXPECT_EQ(info.IPGet(), "10.0.0.5");
    EXPECT_EQ(info.PortGet(), 7690);
    EXPECT_EQ(info.FolderLocGet(), "/home/a b/Sync");
    EXPECT_EQ(info.CFEDBLocGet(), "/var/db/event-db.sqlite");
    EXPECT_EQ(info.SignLocGet(), "/var/db/sign");
    EXPECT_EQ(info.CFSTATDBLocGet(), "/var/db/file-status.sqlite");
    EXPECT_EQ(info.CWINFODBLocGet(), "/var/db/watch-info.sqlite");
    EXPECT_EQ(info.EXCEPLISTLocGet(), "/var/db/excep.list");
    EXPECT_TRUE(info.IsUseSSL());
    EXPECT_FALSE(info.IsUseProxy());  // only the exact text "true"
    EXPECT_EQ(info.ProxyUsrPasswordGet(), "proxy secret");
    EXPECT_EQ(info.ProxySrvPortGet(), 3128);
    EXPECT_EQ(info.WorkerCountGet(), 5);
    EXPECT_EQ(info.ProtoVersionGet(), 40);
    EXPECT_EQ(info.UIPortGet(), 7695);
    EXPECT_EQ(info.PidDirGet(), "/var/run");
}

// Each case reads a fresh file. Without a user, the client name is built from the session; an
// explicit client is used as is. A worker_count of 0 with native_client gives 2, and 100000 falls
// back to 63. A max_connections of 4 gives 3 workers and 200 is capped at 64, while 2 is below the
// least accepted and leaves 63. An explicit worker_count wins over max_connections. A non-numeric
// proto_version keeps 40. The port reads 0 when it is missing, negative, or 70000.
TEST(SFSysInfo, FallbacksAndRejectedValues) {
    struct Case {
        const char* name;
        const char* conf;
        const char* client;
        int workers;
        int proto;
        int port;
    } cases[] = {
        {"no_user_no_client", "session=S9\n", "S9@Quillbox", 63, 40, 0},
        {"explicit_client", "user=u\nclient=box\n", "box", 63, 40, 0},
        {"zero_workers_native", "session=s\nworker_count=0\nnative_client=true\n", "s@Quillbox", 2, 40, 0},
        {"absurd_workers", "session=s\nworker_count=100000\n", "s@Quillbox", 63, 40, 0},
        {"workers_follow_the_connections", "session=s\nmax_connections=4\n", "s@Quillbox", 3, 40, 0},
        {"connections_below_the_least", "session=s\nmax_connections=2\n", "s@Quillbox", 63, 40, 0},
        {"workers_capped", "session=s\nmax_connections=200\n", "s@Quillbox", 64, 40, 0},
        {"workers_named", "session=s\nworker_count=5\nmax_connections=32\n", "s@Quillbox", 5, 40, 0},
        {"letters_for_proto", "session=s\nproto_version=abc\n", "s@Quillbox", 63, 40, 0},
        {"proto_3", "session=s\nproto_version=3\n", "s@Quillbox", 63, 3, 0},
        {"port_out_of_range", "session=s\nport=70000\n", "s@Quillbox", 63, 40, 0},
        {"negative_port", "session=s\nport=-1\n", "s@Quillbox", 63, 40, 0},
    };
    for (const Case& c : cases) {
        TestDir dir;
        SFSysInfo info(dir.Write("client.conf", c.conf));
        EXPECT_EQ(info.ClientGet(), c.client) << c.name;
        EXPECT_EQ(info.WorkerCountGet(), c.workers) << c.name;
        EXPECT_EQ(info.ProtoVersionGet(), c.proto) << c.name;
        EXPECT_EQ(info.PortGet(), c.port) << c.name;
    }
}

TEST(SFSysInfo, UnreadableFileGivesPlaceholdersWithoutCredentials) {
    TestDir dir;
    // The file with an empty user value is treated like a missing one. In both cases IsLoaded is
    // false and the getters return the placeholders.
    for (const std::string& path : {dir / "missing.conf", dir.Write("bad.conf", "user=\nserver=x\n")}) {
        SFSysInfo info(path);
        EXPECT_FALSE(info.IsLoaded());
        EXPECT_EQ(info.SessionGet(), "sessiondummy");
        EXPECT_EQ(info.UserGet(), "sessiondummy");
        EXPECT_EQ(info.PassGet(), "");
        EXPECT_EQ(info.IPGet(), "");
        EXPECT_EQ(info.FolderLocGet(), "/syncfolder");
        EXPECT_EQ(info.DBLocGet(), ".");
        EXPECT_EQ(info.PortGet(), 7690);
        // DBLocGet gives "." here, yet the event-database path stays empty rather than being built
        // under it.
        EXPECT_EQ(info.CFEDBLocGet(), "");
    }
}

TEST(SFSysInfo, ReloadChangesOnlyServerAndPort) {
    TestDir dir;
    SFSysInfo info(dir.Write("client.conf", "server=a.example\nport=1\nwatch=/w\n"));
    // Only server and port are taken from the new file, so watch stays "/w". A file with no server
    // key empties the address instead of keeping the old one.
    info.ReloadIP(dir.Write("reload.conf", "port=2\nwatch=/other\n"));
    EXPECT_EQ(info.IPGet(), "");  // no "server" key
    EXPECT_EQ(info.PortGet(), 2);
    EXPECT_EQ(info.FolderLocGet(), "/w");

    // A line without '=' spoils the file, and the port keeps its value.
    info.ReloadIP(dir.Write("broken.conf", "server b\n"));
    EXPECT_EQ(info.PortGet(), 2);
    // A port out of range rejects the whole reload: the server "c" in the same file is not taken
    // either, so the address stays empty.
    info.ReloadIP(dir.Write("range.conf", "server=c\nport=99999\n"));
    EXPECT_EQ(info.PortGet(), 2);
    EXPECT_EQ(info.IPGet(), "");
}

TEST(SFSysInfo, PasswordKeySettingDecodesProxyPassword) {
    TestDir dir;
    EncChallenge other;
    // The password is encoded under a non-default challenge, then the default is restored.
    // Decoding it correctly therefore depends on SFSysInfo applying the key given by pass_key.
    ASSERT_TRUE(ParseEncChallenge("0a0b0c0d", other));
    SetEncChallenge(other);
    std::string encoded;
    SyncPassEnc("under other key", encoded);
    SetEncChallenge(kDefaultEncChallenge);

    SFSysInfo info(dir.Write("client.conf", "pass_key=0a0b0c0d\nProxyPassword=" + encoded + "\n"));
    EXPECT_EQ(info.ProxyUsrPasswordGet(), "under other key");
    // Set back in case reading pass_key changed the process-wide challenge, so later tests start
    // from the default.
    SetEncChallenge(kDefaultEncChallenge);
}

}  // namespace

namespace {

TEST(SFSysInfo, TlsAndRelaySettings) {
    TestDir dir;
    SFSysInfo defaults(dir.Write("defaults.conf", "session=s\n"));
    EXPECT_TRUE(defaults.IsTlsVerify());
    EXPECT_EQ(defaults.CAFileGet(), "");
    EXPECT_EQ(defaults.TunnelHostGet(), TunnelInfo::kDefaultHost);
    EXPECT_EQ(defaults.TunnelKeyGet().multiplier, RelayKey::kDefaultMultiplier);
    EXPECT_EQ(defaults.TunnelKeyGet().iv, RelayKey::kDefaultIv);

    SFSysInfo set(dir.Write("set.conf",
                            "session=s\ntls_verify=false\nca_file=/etc/ssl/ours.pem\nserver_cert_name=sync.corp\n"
                            "tunnel_host=relay.corp\ntunnel_cert_name=relay.corp\ntunnel_key_multiplier=0x10\n"
                            "tunnel_key_addend=7\ntunnel_iv=0001020304050607\n"));
    EXPECT_FALSE(set.IsTlsVerify());
    EXPECT_EQ(set.CAFileGet(), "/etc/ssl/ours.pem");
    EXPECT_EQ(set.ServerCertNameGet(), "sync.corp");
    EXPECT_EQ(set.TunnelHostGet(), "relay.corp");
    EXPECT_EQ(set.TunnelCertNameGet(), "relay.corp");
    // The multiplier is read as hex from "0x10", and the 16 hex digits of tunnel_iv give 8 bytes
    // in order.
    EXPECT_EQ(set.TunnelKeyGet().multiplier, 16u);
    EXPECT_EQ(set.TunnelKeyGet().addend, 7u);
    EXPECT_EQ(set.TunnelKeyGet().iv, (std::array<uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A value that does not parse keeps the default, and verification stays on
// unless the setting says exactly "false".
TEST(SFSysInfo, UnclearTlsAndRelayValuesKeepTheDefaults) {
    TestDir dir;
    // Each value fails in its own way: "no" is not exactly "false", the multiplier is negative,
    // the addend 4294967296 is 2^32 and so one past the 32-bit range, and the iv has only 2 bytes.
    SFSysInfo info(dir.Write("client.conf", "session=s\ntls_verify=no\ntunnel_key_multiplier=-5\n"
                                            "tunnel_key_addend=4294967296\ntunnel_iv=0001\n"));
    EXPECT_TRUE(info.IsTlsVerify());
    EXPECT_EQ(info.TunnelKeyGet().multiplier, RelayKey::kDefaultMultiplier);
    EXPECT_EQ(info.TunnelKeyGet().addend, RelayKey::kDefaultAddend);
    EXPECT_EQ(info.TunnelKeyGet().iv, RelayKey::kDefaultIv);
}

}  // namespace
