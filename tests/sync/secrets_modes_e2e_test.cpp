// A whole run at the most verbose level, through an authenticating proxy:
// the password, the proxy password and the session id reach no log file and
// no file that others may read, and every file the daemon keeps its state
// in is private to its user.
#include "PassCodec.h"
#include "SyncFixture.h"
#include "TestDir.h"
#include "TransportPeers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pw-Quartz-8813";
constexpr const char* kProxyUser = "proxy-user";
constexpr const char* kProxyPassword = "proxy-Basalt-2290";

constexpr const char* kEveryComponentAtDebug =
    "default_component=7\nclient_debug=7\nclient_task_mgr_debug=7\nevent_list_debug=7\nevent_db_debug=7\n"
    "conflict_checker_debug=7\nsysinfo_mgr=7\nsign_mgr_debug=7\nexpander_debug=7\nflist_debug=7\n"
    "worker_debug=7\nsyncer_debug=7\ndetector_debug=7\nchannel_ui_debug=7\nfile_op_debug=7\nfstat_db_debug=7\n"
    "watchinfo_db_debug=7\nchannel_debug=7\nproto_client_debug=7\nproto_common_debug=7\nutility_debug=7\n"
    "proxy_debug=7\n";

struct Entry {
    std::string path;
    mode_t mode;
};

// Everything below |root|, links not followed.
std::vector<Entry> EntriesBelow(const std::string& root) {
    std::vector<Entry> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0) entries.push_back({it->path().string(), st.st_mode});
    }
    return entries;
}

bool IsLog(const std::string& path) { return path.find("/app/log/syncfolder_c.log") != std::string::npos; }

TEST(SecretsAndModes, AFullRunKeepsSecretsOutOfSightAndStateFilesPrivate) {
    TinyproxyProcess proxy(TinyproxyProcess::Options{kProxyUser, kProxyPassword, {}});
    ASSERT_TRUE(proxy.Start());
    std::string stored_password;
    std::string stored_proxy_password;
    SyncPassEnc(kPassword, stored_password);
    SyncPassEnc(kProxyPassword, stored_proxy_password);

    SyncFixture::Options options;
    options.debug_switch = kEveryComponentAtDebug;
    options.conf = "password=\"" + stored_password + "\"\nUseProxy=true\nProxySrvIP=127.0.0.1\nProxySrvPort=" +
                   std::to_string(proxy.port()) + "\nProxyUsrName=" + kProxyUser + "\nProxyPassword=\"" +
                   stored_proxy_password + "\"\n";
    options.start_daemon = false;
    SyncFixture sync(options);
    // The daemon's own files, whatever the umask of whoever started it.
    const mode_t umask_before = umask(0);
    sync.StartDaemon();
    umask(umask_before);

    sync.PutShare("/docs/report.txt", "the report\n");
    sync.PutShare("/docs/big.bin", std::string(300000, 'b'));
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.PutShare("/docs/big.bin", std::string(299000, 'b') + std::string(1000, 'c'), kFixtureMtime + 60);
    sync.RemoveShare("/docs/report.txt");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    ASSERT_EQ(sync.StopDaemon(), 0);
    // The run went through the proxy, which asked for its password.
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();

    const std::string secrets[] = {kPassword, stored_password, kProxyPassword, stored_proxy_password,
                                   kTestServerSession};
    const std::string conf = sync.layout().conf();
    const std::string debug_switch = sync.layout().dir() / "app/log/syncfolder_c.debug";
    const std::string app = sync.layout().dir() / "app";
    const std::string working = sync.watch() + "/.ZevolanWorkingDirectory";
    int logs = 0;
    for (const Entry& entry : EntriesBelow(app)) {
        SCOPED_TRACE(entry.path);
        // client.conf, the filter and the debug switch file are the UI's.
        if (entry.path == conf || entry.path == sync.layout().filter() || entry.path == debug_switch) continue;
        if (entry.path.rfind(app + "/conf", 0) == 0 && S_ISDIR(entry.mode)) continue;
        EXPECT_EQ(entry.mode & S_IWOTH, 0u) << std::oct << entry.mode;
        if (!S_ISREG(entry.mode)) continue;
        EXPECT_EQ(entry.mode & (S_IROTH | S_IWGRP), 0u) << std::oct << entry.mode;
        if (IsLog(entry.path)) ++logs;
        const std::string text = ReadFileText(entry.path);
        for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_GE(logs, 1);
    struct stat st;
    ASSERT_EQ(lstat(working.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
