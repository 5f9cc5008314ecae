// sync-daemon: keeps the watch folder in sync with the server's share.
// Started by the desktop UI with the path of client.conf.

#include "CodePage.h"
#include "CommandLoop.h"
#include "ConfigCheck.h"
#include "DaemonCommandLine.h"
#include "DaemonStartup.h"
#include "DaemonTaskManager.h"
#include "FileOp.h"
#include "Detector.h"
#include "Logger.h"
#include "ManagerControl.h"
#include "SFSysInfo.h"
#include "TaskManager.h"

#include <chrono>
#include <clocale>
#include <iostream>
#include <memory>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "client"

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    switch (CheckCommandLine(argc, argv, std::cout, std::cerr)) {
    case CommandLineAction::kExitOk:
        return 0;
    case CommandLineAction::kExitUsage:
        return kUsageExitStatus;
    case CommandLineAction::kCheck:
        return RunConfigCheck(argv[2], stdout);
    case CommandLineAction::kRun:
        break;
    }

    std::string config_path = SFSysInfo::kDefaultConfigPath;
    if (argc > 1) CodePageToNativeStr(argv[1], config_path);
    // Start-up changes into the watch folder; the reload command reads the
    // file again later.
    config_path = FSAbsolutePath(config_path);
    SFSysInfo& config = SFSysInfo::SFSystemInfoGet(config_path);

    const int started = initialize(config);
    if (started == kInitFolderInUse) return kFolderInUseExitStatus;
    if (started == kInitEnded) {
        destroy();
        return 0;
    }
    if (started < 0) return -1;

    auto manager = MakeDaemonTaskManager(config.WorkerCountGet(), config.ProtoVersionGet());
    DetectorSettings detection;
    detection.socket_path = config.FseventSocketGet();
    detection.retry_max = std::chrono::milliseconds(config.FseventRetryMsGet());
    auto detector = std::make_unique<Detector>(manager.get(), detection);
    // Without the event daemon now, the detector keeps trying once it runs.
    detector->SetWatch(config.FolderLocGet());
    manager->Start();
    detector->Run();
    LOG_INFO("main thread starts receiving events\n");

    ManagerControl control(*manager, config, config_path);
    CommandLoop(std::cin, control, config.IsNativeClient());

    manager->Stop();
    detector->Stop();
    LOG_INFO("main thread down\n");
    detector.reset();
    manager.reset();
    destroy();
    return 0;
}
