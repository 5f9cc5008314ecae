// Decides which of two events for one path is carried out when a local
// change and a server change meet, with the event database's record as
// their common ancestor; and owns the names of conflict copies, the
// local versions kept aside when the server's version takes their place.
#pragma once

#include "Event.h"

#include <ctime>
#include <functional>
#include <string>

class WatchFolder;

class ConflictChecker {
public:
    enum ConflictType : int {
        CONFLICT_DIFFERENT_PATHS = -1,  // the server event is carried out
        CONFLICT_NONE = 0,              // not one local and one server event
        CONFLICT_SERVER_WINS = 12,
        CONFLICT_SERVER_WINS_BOTH = 13,  // both removed, or both directories
        CONFLICT_LOCAL_WINS = 20,        // the server event is dropped
    };
    // Candidate 0, then the numbered candidates 1 to 99.
    static constexpr int kCandidates = 100;
    static constexpr size_t kMaxNameBytes = 255;
    static constexpr size_t kMaxStampBytes = 63;
    static constexpr size_t kMaxSuffixBytes = 1023;

    // Told (from, to) before renameConflictFile tries each name, so the
    // event daemon's report of the rename can be known as the daemon's own.
    using RenameAnnouncer = std::function<void(const std::string& from, const std::string& to)>;
    void SetRenameAnnouncer(RenameAnnouncer announcer) { announce_rename_ = std::move(announcer); }

    // On return |e1| holds the event to carry out.
    int checkConflict(Event& e1, Event& e2);
    int checkEventConflict(const Event& server, const Event& local);

    // Renames the entry at |path| to its first free conflict-copy name in
    // its directory, never replacing anything; |copy_path| is the copy's
    // event path. 0, or -1 (the entry stays where it was).
    // |now| is the time the name carries.
    int renameConflictFile(const WatchFolder& folder, const std::string& path, const std::string& client,
                           std::string& copy_path, time_t now = time(nullptr));
    // The same for a tree that was moved into the working directory
    // (|moved|) from |path|: it goes back beside |path| as a conflict copy.
    int restoreConflictCopy(const WatchFolder& folder, const std::string& moved, const std::string& path,
                            const std::string& client, std::string& copy_path, time_t now = time(nullptr));

    // Candidate |k| for the entry |path| (only its last component
    // changes): the name without its extension, "_client_stamp", "_k"
    // when k > 0, the extension. The client name's "/" and control bytes
    // become "_", and the name is shortened to kMaxNameBytes.
    static std::string ConflictName(const std::string& path, const std::string& client, const std::string& stamp,
                                    int k);
    // The local time as "%b-%d-%H%M-%Y".
    static std::string TimeStamp(time_t now);

private:
    // Tries the candidates in order with |move| (which must never replace
    // an entry) until one is free.
    template <typename Move>
    int MoveToFreeCandidate(const WatchFolder& folder, const std::string& path, const std::string& client,
                            time_t now, const Move& move, std::string& copy_path);

    RenameAnnouncer announce_rename_;
};
