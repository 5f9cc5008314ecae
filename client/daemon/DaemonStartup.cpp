#include "DaemonStartup.h"

#include "BlackList2.h"
#include "CodePage.h"
#include "CommandLoop.h"
#include "DiskFaults.h"
#include "EventDatabaseWait.h"
#include "FileEventDB.h"
#include "FileOp.h"
#include "FileStatusDB.h"
#include "FilterParser.h"
#include "IPC_Channel.h"
#include "LockFile.h"
#include "Logger.h"
#include "NativeMode.h"
#include "ProtoCommon.h"
#include "SFSysInfo.h"
#include "SignMgr.h"
#include "TempFile.h"
#include "TlsLocks.h"
#include "WatchFolderGuard.h"
#include "WatchInfoDB.h"
#include "ZEVOProxy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "client"

namespace {

constexpr const char* kDatabaseLockName = "/daemon.lock";

// Held for the whole run: no second daemon works on the same databases.
LockFile g_database_lock;

// The database folder is made and locked before anything else is written;
// the watch folder is the guard's (WatchFolderGuard::Start).
int ClaimFolders(const SFSysInfo& configuration) {
    const std::string watch = configuration.FolderLocGet();
    const std::string& db = configuration.DBLocGet();
    FSMKDir(db, true);
    switch (g_database_lock.Acquire(db + kDatabaseLockName)) {
    case LockFile::Result::kLocked:
        break;
    case LockFile::Result::kHeld: {
        const std::string holder = LockFile::HolderOf(AT_FDCWD, db + kDatabaseLockName);
        fprintf(stderr, "sync-daemon: another daemon (process %s) already uses the database folder %s; not starting\n",
                holder.empty() ? "?" : holder.c_str(), db.c_str());
        return kInitFolderInUse;
    }
    case LockFile::Result::kFailed:
        // Without the lock the daemon still runs, as it did before locks.
        fprintf(stderr, "sync-daemon: cannot lock the database folder %s: %s\n", db.c_str(), strerror(errno));
        break;
    }
    WatchFolderGuard::Instance().Configure(watch, db);
    const std::string holder = WatchFolderGuard::Instance().OtherHolder();
    if (!holder.empty()) {
        fprintf(stderr, "sync-daemon: another daemon (process %s) already syncs the watch folder %s; not starting\n",
                holder.c_str(), watch.c_str());
        return kInitFolderInUse;
    }
    // Without its folder the log would silently fall back to standard error.
    FSMKDir(db + "/../log", true);
    return 0;
}

// A missing watch folder is made only on a first start; see
// WatchFolderGuard.
int TakeWatchFolder() {
    bool has_records = true;
    if (FileEventDB::hasRecords(has_records) != 0) {
        LOG_ERROR("cannot tell whether anything was synced; a missing watch folder is not made\n");
        has_records = true;
    }
    std::string holder;
    if (WatchFolderGuard::Instance().Start(has_records, holder) != WatchFolderGuard::Outcome::kHeld) return 0;
    LOG_ERROR("another daemon (process %s) already syncs the watch folder; not starting\n", holder.c_str());
    fprintf(stderr, "sync-daemon: another daemon (process %s) already syncs the watch folder; not starting\n",
            holder.c_str());
    return kInitFolderInUse;
}

void StartLogger(const SFSysInfo& configuration) {
    const std::string& db = configuration.DBLocGet();
    Logger::Initialize(Logger::TYPE_FILE, db + kLogFileSuffix, db + kDebugSwitchSuffix, kLogRotateCount);
    configuration.LogClientInfo();
}

// Failures a test asked for in the environment; a run that has them says
// so in its log, so they are never mistaken for the disk's own.
void InstallDiskFaults() {
    const char* rules = getenv(kDiskFaultsVariable);
    if (!rules || !*rules) return;
    std::string error;
    if (!DiskFaults::Install(rules, error)) {
        LOG_ERROR("%s is ignored: %s\n", kDiskFaultsVariable, error.c_str());
        return;
    }
    LOG_WARNING("file calls fail on purpose, as %s asks: %s\n", kDiskFaultsVariable, rules);
}

// Why the filter file does not load, for the log line.
std::string FilterProblem(const std::string& path) {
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
    FileStatusDB::updateAllSyncingEntry();
    WatchInfoDB::initialize(configuration.CWINFODBLocGet());
    WatchInfoDB::setWatchPath(configuration.FolderLocGet());
    WatchInfoDB::updateDaemonStatus(1);
    FileEventDB::initialize(configuration.CFEDBLocGet());
}

}  // namespace

int initialize(SFSysInfo& configuration) {
    ProtoInit(static_cast<uint8_t>(configuration.ProtoVersionGet() & 0xff));
    InstallTlsLocks();
    FSInitialize(getuid(), getgid());
    const int claimed = ClaimFolders(configuration);
    if (claimed != 0) return claimed;
    StartLogger(configuration);
    InstallDiskFaults();
    // The proxy library's messages enter the same log.
    ZEVOProxyInitLogger(LogMSG_c);
    if (LoadFilters(configuration) != 0) return -1;

    InstallSignalHandlers();
    TempFile::initialize(configuration.FolderLocGet() + kWorkingDirectoryName);

    std::string session;
    NativeStrToUTF8(configuration.SessionGet(), session);
    IPC_Channel::Initialize(session, configuration.UIPortGet());
    OpenStores(configuration);
    // Whether the watch folder may be made depends on the event database.
    if (WaitForEventDatabase(configuration) != 0) return kInitEnded;
    if (TakeWatchFolder() != 0) return kInitFolderInUse;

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
