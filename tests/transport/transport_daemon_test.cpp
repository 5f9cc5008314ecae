// sync-daemon as a user runs it: the warnings it gives at every start about
// a session that is not protected end to end, read from its log.
#include "DaemonProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kStarted = "main thread starts receiving events";

// Starts the daemon on |layout|, waits until it has logged |awaited|, then
// terminates it with command byte 1.
void RunDaemonUntil(const DaemonLayout& layout, const std::string& awaited) {
    DaemonProcess daemon(layout.conf());
    EXPECT_TRUE(WaitForText(layout.log_path(), kStarted)) << layout.log();
    EXPECT_TRUE(WaitForText(layout.log_path(), awaited)) << layout.log();
    daemon.Send("\x01");
    EXPECT_EQ(daemon.WaitExit(), 0);
}

TEST(TransportDaemon, WarnsAtStartAboutUnprotectedSessions) {
    struct Case {
        std::string conf;
        const char* warning;
    } cases[] = {
        {"UseSSL=true\nproto_version=3\n", "UseSSL is ignored with protocol 3"},
        {"UseTunnel=true\nTunnelSrvIP=127.0.0.1\nTunnelSrvPort=1\n",
         "The relay tunnel without UseSSL carries the session in plain text"},
        {"UseSSL=true\ntls_verify=false\n", "tls_verify=false: TLS peers are not checked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        DaemonLayout layout(c.conf);
        RunDaemonUntil(layout, std::string("[WARNING] client-task-mgr("));
        EXPECT_NE(layout.log().find(c.warning), std::string::npos) << layout.log();
    }
}

}  // namespace
