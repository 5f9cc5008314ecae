// An expander over a task manager of doubles (ManagerSetup), with the event
// database in the setup's database folder. Its task is not started: tests
// call its operations on their own thread and read what it queued.
#pragma once

#include "Expander.h"
#include "TaskManagerDoubles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ExpanderSetup {
public:
    ExpanderSetup();
    ~ExpanderSetup();

    Expander& expander() { return *expander_; }
    // The watch folder and a path in it ("/a/b" → <watch>/a/b).
    std::string watch() const { return setup.watch(); }
    std::string Local(const std::string& relative) const { return watch() + relative; }

    // Event-database rows of present entries (paths relative, with "/").
    // A file's row is committed long after its time, so its size and time
    // are trusted (WeakCheckTrusted).
    void DbFile(const std::string& path, uint32_t mtime, uint64_t size);
    // A file's row with its content's checksum and a signature file whose
    // time (the commit's) is `committed`, or none with kNoSignature.
    static constexpr int64_t kNoSignature = -1;
    static constexpr int64_t kLongAfterSeconds = 3600;
    void DbSyncedFile(const std::string& path, uint32_t mtime, uint64_t size, const std::string& checksum,
                      int64_t committed);
    void DbDir(const std::string& path);
    // Entries on disk; a file gets `size` bytes and the time `mtime`.
    void DiskFile(const std::string& path, uint32_t mtime, uint64_t size);
    void DiskDir(const std::string& path);

    // Runs one expand request as the task would.
    void Rescan(const std::string& path, bool prefer_download);
    void Expand(const std::string& path);

    // The queued events in short form, each queue in its order: see EventText.
    struct Queued {
        std::vector<std::string> local;
        std::vector<std::string> server;
    };
    Queued Drain();
    // File-status rows with status 3, as paths relative to the watch folder.
    std::vector<std::string> NotSupported() const;

    ManagerSetup setup;

private:
    std::unique_ptr<Expander> expander_;
    int signatures_ = 0;
};

// "upload /a", "upload dir /d", "remove /a", "download dir /d", "add /a 1700"
// (an added entry shows its time). A server event that is not the
// expander's download, or any other type, shows as "other ...".
std::string EventText(const Event& event);
// A rescan or expansion request as the detector and the manager make it.
Event ExpandRequest(const std::string& path, bool rescan, bool prefer_download = false);
