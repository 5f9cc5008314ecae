// The local-to-server half: uploads and removals on the server. Until it
// is built every local change is refused with a clear error, retried and
// finally set aside in the exception list, so that nothing is reported
// synced that never reached the server.
#include "Worker4.h"

#include "ErrorCodes.h"
#include "Logger.h"

#define LOG_COMPONENT "worker_debug"
#define LOG_UNIT "worker-upload"

int Worker4::UploadLocal(const std::string& path) {
    LOG_ERROR("UploadLocal: uploading local changes is not built yet; '%s' stays local\n", path.c_str());
    return -SYNC_ERR_SYSTEM;
}

int Worker4::RemoveRemote(const std::string& path) {
    LOG_ERROR("RemoveRemote: removing from the server is not built yet; '%s' stays on the server\n", path.c_str());
    return -SYNC_ERR_SYSTEM;
}

int Worker4::RenameRemote(const std::string& from, const std::string& to) {
    // A rename is done only when both halves are.
    const int removed = RemoveRemote(from);
    const int uploaded = UploadLocal(to);
    return removed != 0 ? removed : uploaded;
}
