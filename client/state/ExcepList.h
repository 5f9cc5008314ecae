// The exception list: events set aside for a later attempt, kept in a small
// text file (one event per line, "type flags syncid path", in path order)
// so that they survive a restart.
#pragma once

#include "Event.h"

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

class ExcepList {
public:
    // Serialises every read-modify-write of the file. Taken after the task
    // manager's mutex when both are held.
    static std::mutex mutex;

    // A line (with its newline and terminator) must fit this buffer.
    static constexpr size_t kLineBufferBytes = 8192;
    // The file may name paths of the user's files: only the daemon reads it.
    static constexpr mode_t kFileMode = 0600;

    // Adds the file's entries; a later line for a path replaces an earlier
    // one. 0 at the end of the file or when there is no file; -1 on a
    // malformed line (the list is then emptied) or when the file cannot be
    // read.
    int read(const std::string& file_path);
    // Replaces the file with the list's entries, atomically. 0, or -1
    // (logged) when the file cannot be written.
    int write(const std::string& file_path) const;

    // Sets the entry of the event's path.
    void Set(const Event& event);
    // False when the path had no entry.
    bool Erase(const std::string& path);
    const std::map<std::string, Event>& Entries() const { return entries_; }
    bool IsEmpty() const { return entries_.empty(); }

    // One line of the file, without its newline. False when malformed.
    static bool ParseLine(const std::string& line, Event& event);
    // The line of an event, with its newline.
    static std::string FormatLine(const Event& event);

private:
    std::map<std::string, Event> entries_;
};
