// The daemon's own task manager, on the process configuration, the UI
// channel and the file status database, started the way the daemon starts
// it with an exception list left by an earlier run.
#include "DaemonTaskManager.h"
#include "FileStatusDB.h"
#include "IPC_Channel.h"
#include "LogCapture.h"
#include "SFSysInfo.h"
#include "SocketPeer.h"
#include "TaskManager.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSession = "session-1";
const std::string kListed = "3 34 15 /x y\n1 32 0 /a\n";

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(DaemonTaskManager, StartRequeuesTheListAndReportsThroughTheDaemonsChannels) {
    LogCapture log("client_task_mgr_debug=6\n");
    TestDir dir;
    const std::string watch = dir / "Sync";
    mkdir(watch.c_str(), 0700);
    mkdir((dir / "db").c_str(), 0700);
    WriteFileText(dir / "db/excep.list", kListed);
    // The files exist and no server answers, so the workers cannot finish
    // the events while the test looks at them.
    WriteFileText(watch + "/a", "a\n");
    WriteFileText(watch + "/new.txt", "new\n");
    const std::string conf =
        dir.Write("client.conf", "watch=\"" + watch + "\"\ndb_loc=\"" + (dir / "db") + "\"\nsession=" + kSession +
                                     "\nserver=127.0.0.1\nport=1\n");
    // The first call in this program: the path counts.
    SFSysInfo& config = SFSysInfo::SFSystemInfoGet(conf);
    ASSERT_EQ(config.FolderLocGet(), watch);
    ASSERT_EQ(FileStatusDB::initialize(config.CFSTATDBLocGet()), 0);
    LoopbackListener listener;
    ASSERT_EQ(IPC_Channel::Initialize(kSession, listener.port()), 0);
    UniqueFd ui = listener.Accept();
    ASSERT_TRUE(ui.valid());
    ReadRaw(ui.get(), 3 + kSession.size());

    {
        const auto owned = MakeDaemonTaskManager(config.WorkerCountGet(), config.ProtoVersionGet());
        TaskManager& manager = *owned;
        manager.Start();
        // Queued work: the UI hears "syncing".
        EXPECT_EQ(ReadRaw(ui.get(), 7), std::string("\x01\x00\x04\x00\x00\x00\x0a", 7));

        Event change;
        change.type = EV_MODIFY;
        change.path = "/new.txt";
        ASSERT_EQ(manager.PushLocalEvent(change), 0);
        FileStatusInfo row;
        ASSERT_EQ(FileStatusDB::getFileSyncStat(watch + "/new.txt", &row), 0);
        EXPECT_EQ(row.syncStatus, FSTAT_SYNCING);
        manager.Stop();
    }
    IPC_Channel::Destroy();

    const std::string text = log.text();
    const size_t first = text.find("LoadExcepList load event Event<EV_ADD>: [0] /a (local,file)");
    const size_t second = text.find("LoadExcepList load event Event<EV_MODIFY>: [15] /x y (server,file)");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // Both stay listed: an entry back from the list that fails again (no
    // signature store here) is set aside again, and the list is rewritten
    // in its own order.
    EXPECT_EQ(SortedLines(ReadFileText(dir / "db/excep.list")), SortedLines(kListed)) << text;
}

}  // namespace
