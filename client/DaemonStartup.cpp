#include "DaemonStartup.h"

#include "CommandLoop.h"
#include "FileOp.h"
#include "Logger.h"
#include "NativeMode.h"
#include "SFSysInfo.h"
#include "TempFile.h"
#include "TlsLocks.h"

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
    if (chdir(watch.c_str()) != 0) {
        fprintf(stderr, "cannot enter the watch folder %s: %s\n", watch.c_str(), strerror(errno));
    }
    FSMKDir(db, true);
    // Without its folder the log would silently fall back to standard error.
    FSMKDir(db + "/../log", true);
}

void StartLogger(const SFSysInfo& configuration) {
    const std::string& db = configuration.DBLocGet();
    Logger::Initialize(Logger::TYPE_FILE, db + kLogFileSuffix, db + kDebugSwitchSuffix, kLogRotateCount);
    configuration.LogClientInfo();
}

}  // namespace

int initialize(SFSysInfo& configuration) {
    InstallTlsLocks();
    FSInitialize(getuid(), getgid());
    PrepareFolders(configuration);
    StartLogger(configuration);

    InstallSignalHandlers();
    TempFile::initialize(configuration.FolderLocGet() + kWorkingDirectoryName);

    if (configuration.IsNativeClient()) DetachNative(configuration);
    return 0;
}

void destroy() {
    RemoveTlsLocks();
    Logger::Destroy();
}
