// Which folder at the configured watch path is the daemon's own. The folder
// the daemon syncs holds a marker in its working directory, an id that the
// database folder remembers too: an empty mount point left by an unmounted
// drive, or a folder made again at the path, holds no such marker, and the
// daemon writes nothing there and takes nothing in it for removed. It waits
// instead until its own folder is back. Beside the marker the daemon holds
// a lock, so that no second daemon syncs the same folder.
//
// Until Configure is called every folder is taken (tests of the parts that
// use it on folders of their own).
#pragma once

#include "LockFile.h"

#include <cstdint>
#include <mutex>
#include <string>

class WatchFolderGuard {
public:
    enum class Outcome {
        kReady,
        // Missing, or not the daemon's folder: nothing is written there.
        kWaiting,
        // Another daemon syncs it.
        kHeld,
    };

    static WatchFolderGuard& Instance();

    // |watch| is the configured folder; the id is remembered in
    // |db_folder|.
    void Configure(const std::string& watch, const std::string& db_folder);
    bool IsConfigured() const;

    // Before anything is written: the process id of another daemon that
    // holds the folder's lock ("?" when it did not say), or "".
    std::string OtherHolder() const;

    // The start-up decision. A missing folder is made only while
    // |has_records| is false (nothing was ever synced); a folder without the
    // remembered marker is taken only then, or when no marker was ever
    // made (an older version synced it). |holder| is set on kHeld.
    Outcome Start(bool has_records, std::string& holder);

    // Whether the open folder |root_fd| is the daemon's own, taking it back
    // when it returned. |why| tells what is wrong on false.
    bool Check(int root_fd, std::string* why = nullptr);
    // The same for the folder at its configured path.
    bool Available(std::string* why = nullptr);

    // The working directory was made again: the marker and the lock went
    // with the old one.
    void MarkAgain();

private:
    WatchFolderGuard() = default;

    // Locks the folder and, with a non-empty |id|, marks it with |id|.
    Outcome ClaimLocked(int root_fd, const std::string& id, std::string* why);
    bool WriteMarkerLocked(int working_fd, const std::string& id);
    std::string ReadMarker(int root_fd) const;
    std::string WorkingDirectoryPath() const;

    mutable std::mutex mutex_;
    bool configured_ = false;
    std::string watch_;
    // The file in the database folder that remembers the id.
    std::string id_file_;
    std::string id_;
    // The folder last found to be the daemon's, by device and inode: the
    // marker is read again only when another folder stands there.
    bool claimed_ = false;
    // Until the folder is first marked, the folder at the path is the one
    // (nothing synced yet, or synced by a version without markers), even
    // when marking it failed (a full disk) after its id was remembered.
    bool adopting_ = false;
    bool lost_ = false;
    bool prepared_ = false;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    LockFile lock_;
};
