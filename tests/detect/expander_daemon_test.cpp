// The start-up rescan of sync-daemon run as a child process, seen from
// outside: the file-status database the UI reads marks what the rescan
// queued, and names the daemon cannot sync as not supported.
#include "DaemonProcess.h"
#include "FileEventDB.h"
#include "SqlProbe.h"
#include "WatchFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

constexpr const char* kRescanDone = "DoneExpandEvent: Event<EV_ADD>: [0] / (local,dir,expand)";

void PutRow(const std::string& path, int type, uint32_t mtime, uint64_t size, const std::string& checksum = "") {
    ClientFileEventInfo info;
    info.path = path;
    info.fileType = type;
    info.isExist = 1;
    info.syncID = 7;
    info.fileModTime = mtime;
    info.fileSize = size;
    info.fileCheckSum = checksum;
    ASSERT_EQ(FileEventDB::setEventInfo(info), 0) << path;
}

TEST(ExpanderDaemon, StartUpRescanQueuesWhatChangedWhileStopped) {
    DaemonLayout layout("", "client_task_mgr_debug=7\nexpander_debug=7\n");
    const std::string watch = layout.watch();
    std::filesystem::create_directories(watch + "/docs");
    std::filesystem::create_directories(watch + "/.ZevolanWorkingDirectory");
    WriteFileText(watch + "/new.txt", "new");
    WriteFileText(watch + "/docs/b.txt", "b");
    WriteFileText(watch + "/bad\xff", "x");
    WriteFileText(watch + "/.ZevolanWorkingDirectory/1.temp", "t");
    WriteFileText(watch + "/same.txt", "same");
    struct stat same;
    ASSERT_EQ(stat((watch + "/same.txt").c_str(), &same), 0);
    // What the daemon knew when it stopped: same.txt as it is (its time too
    // recent to trust, so its content is compared), a file that is gone since.
    std::string same_sum;
    ASSERT_TRUE(ChecksumAt(AT_FDCWD, watch + "/same.txt", same_sum));
    ASSERT_EQ(FileEventDB::initialize(layout.db() + "/event-db.sqlite"), 0);
    PutRow("/same.txt", 0, static_cast<uint32_t>(same.st_mtime), 4, same_sum);
    PutRow("/gone.txt", 0, 1700000000, 9);
    FileEventDB::destroy();

    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kRescanDone));
    // Read while the daemon runs, as the UI does.
    const auto rows = SqlProbe(layout.db() + "/file-status.sqlite")
                          .Rows("SELECT substr(path, " + std::to_string(watch.size() + 1) +
                                "), fileType, syncStatus FROM fstatinfo ORDER BY path");
    daemon.Send("\x01");
    EXPECT_EQ(daemon.WaitExit(), 0);

    const std::vector<std::vector<std::string>> expected{
        {"/bad\xff", "0", "3"},     // not supported, never queued
        {"/docs", "1", "2"},        // uploads queued
        {"/docs/b.txt", "0", "2"},
        {"/gone.txt", "0", "2"},    // fetched back: the start-up rescan prefers the server's copy
        {"/new.txt", "0", "2"},
    };
    EXPECT_EQ(rows, expected);
    const std::string log = layout.log();
    EXPECT_NE(log.find("PushDownloadEvent: Event<EV_MODIFY>: [18446744073709551615] /gone.txt (server,file)"),
              std::string::npos);
    EXPECT_NE(log.find("/bad\\xff' is not supported: its name is not valid UTF-8"), std::string::npos);
}

}  // namespace
