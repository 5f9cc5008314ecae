/*
 * Brings the daemon up in a fixed order and takes it down again. Protocol version and TLS locks
 * come first, then file operations and the folders. The logger follows, because the log folder
 * must exist first, and it is running before the filters load, so a filter failure is logged. A
 * filter failure returns -1 before signal handlers, temporary files, IPC or the stores are set up.
 * destroy removes the TLS locks, closes the status store's kept connection and then tears down the
 * event store, IPC and logger.
 */
#include "DaemonStartup.h"

#include "BlackList2.h"
#include "CodePage.h"
#include "CommandLoop.h"
#include "FileEventDB.h"
#include "FileOp.h"
#include "FileStatusDB.h"
#include "FilterParser.h"
#include "IPC_Channel.h"
#include "Logger.h"
#include "NativeMode.h"
#include "ProtoCommon.h"
#include "SFSysInfo.h"
#include "SignMgr.h"
#include "TempFile.h"
#include "TlsLocks.h"
#include "WatchInfoDB.h"
#include "WorkingDirectory.h"
#include "ZEVOProxy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "client"

namespace {

void PrepareFolders(const SFSysInfo& configuration) {
    const std::string watch = configuration.FolderLocGet();
    const std::string& db = configuration.DBLocGet();
    FSMKDir(watch, true);
    // The logger is not running yet, so this failure only reaches standard error, and start-up
    // goes on.
    if (chdir(watch.c_str()) != 0) {
        fprintf(stderr, "cannot enter the watch folder %s: %s\n", watch.c_str(), strerror(errno));
    }
    FSMKDir(db, true);
    // Without its folder the log would silently fall back to standard error.
    FSMKDir(db + "/../log", true);
}

void StartLogger(const SFSysInfo& configuration) {
    const std::string& db = configuration.DBLocGet();
    // The log and debug-switch paths are relative to the database folder; a database folder of
    // /d/db gives /d/db/../log/syncfolder_c.log, the folder made in PrepareFolders.
    Logger::Initialize(Logger::TYPE_FILE, db + kLogFileSuffix, db + kDebugSwitchSuffix, kLogRotateCount);
    configuration.LogClientInfo();
}

// Why the filter file does not load, for the log line.
std::string FilterProblem(const std::string& path) {
    // The filter is read a second time, on its own, only to find a reason: if this read succeeds,
    // the refusal came from the black list.
    Filter filter;
    filter_init(filter);
    std::string why;
    if (filter_read(filter, path, why) == 0) {
        filter_destroy(filter);
        return "refused by the black list";
    }
    return why;
}

// Each protocol variant keeps its own filter.
int LoadFilters(const SFSysInfo& configuration) {
    const std::string filter = BlackList2::FilterPath(configuration.DBLocGet());
    for (auto variant : {BlackList2::Variant::kProtocol3, BlackList2::Variant::kProtocol4}) {
        // The first variant that fails stops the loop, so the remaining variant is not loaded and
        // initialize returns -1.
        if (BlackList2::LoadBlackList(variant, filter) != 0) {
            LOG_ERROR("Failed to load filter %s: %s\n", filter.c_str(), FilterProblem(filter).c_str());
            return -1;
        }
    }
    return 0;
}

void OpenStores(const SFSysInfo& configuration) {
    // A store that fails to open reports through its own messages; the
    // daemon runs on.
    SignMgr::initialize(configuration.SignLocGet());
    FileStatusDB::initialize(configuration.CFSTATDBLocGet());
    // This runs at start as well as in destroy, so syncing entries are removed both before work
    // begins and at exit.
    FileStatusDB::updateAllSyncingEntry();
    WatchInfoDB::initialize(configuration.CWINFODBLocGet());
    WatchInfoDB::setWatchPath(configuration.FolderLocGet());
    WatchInfoDB::updateDaemonStatus(1);
    FileEventDB::initialize(configuration.CFEDBLocGet());
}

}  // namespace

int initialize(SFSysInfo& configuration) {
    // Only the low byte of the configured protocol version is passed on.
    ProtoInit(static_cast<uint8_t>(configuration.ProtoVersionGet() & 0xff));
    InstallTlsLocks();
    FSInitialize(getuid(), getgid());
    PrepareFolders(configuration);
    StartLogger(configuration);
    // The proxy library's messages enter the same log.
    ZEVOProxyInitLogger(LogMSG_c);
    if (LoadFilters(configuration) != 0) return -1;

    InstallSignalHandlers();
    TempFile::initialize(configuration.FolderLocGet() + kWorkingDirectoryName);
    PrepareWorkingDirectory(configuration.FolderLocGet());

    std::string session;
    NativeStrToUTF8(configuration.SessionGet(), session);
    IPC_Channel::Initialize(session, configuration.UIPortGet());
    OpenStores(configuration);

    // Detaching is the last step, after every store and IPC channel has been opened.
    if (configuration.IsNativeClient()) DetachNative(configuration);
    return 0;
}

void destroy() {
    RemoveTlsLocks();
    // The last connection to close folds the log back into the database file.
    FileStatusDB::closeKeptConnection();
    if (FileStatusDB::updateAllSyncingEntry() != 0) {
        LOG_ERROR("FileStatus: failed to remove syncing entries\n");
    }
    FileEventDB::destroy();
    IPC_Channel::Destroy();
    Logger::Destroy();
}
