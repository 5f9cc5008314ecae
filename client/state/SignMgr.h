// The signature store: the folder that keeps, for every synced file, the
// rsync signature of the content last agreed with the server.
#pragma once

#include <ctime>
#include <optional>
#include <string>

class SignMgr {
public:
    // Stores the folder and creates it with its parents; always 0.
    static int initialize(const std::string& folder);

    // Deletes one signature file. Only a regular file directly inside the
    // signature folder is deleted; anything else is logged and left alone,
    // since the path comes from a database row and may name any file.
    // 0 when the file is gone or was never there, -1 when it was refused or
    // could not be deleted. An empty path is a no-op.
    static int removeSignature(const std::string& path);

    // A signature file's modification time is when the content its record
    // describes was captured (taken just before it was read): the weak
    // modification check must know whether an edit could hide in the same
    // second as the time the record holds. Sets it to |when|; none is the
    // earliest time there is, which no record's time is safely before.
    // 0, or -1 (refused or failed, as for removal).
    static int markCaptured(const std::string& path, const std::optional<timespec>& when);
    // The time of that capture; false when the file is not there.
    static bool capturedAt(const std::string& path, timespec& when);

private:
    static bool IsInsideFolder(const std::string& path);

    static std::string m_SignFolderPath;
};
