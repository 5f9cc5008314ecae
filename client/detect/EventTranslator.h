// Turns each record of the event daemon into zero, one or two local events
// (a rename becomes a remove and an add), or into a rescan request. It
// keeps to the watch folder, hides the workers' working directory, maps a
// resource fork back to its file, and reports the watch folder gone.
#pragma once

#include "Event.h"
#include "EventStream.h"
#include "KfsEventParser.h"

#include <cstddef>
#include <cstdint>
#include <string>

class LocalEventSink;

class EventTranslator : public RecordHandler {
public:
    explicit EventTranslator(LocalEventSink& sink) : sink_(sink) {}

    // The registered watch folder; empty while not registered, and then no
    // path is in the watch.
    void SetWatchPath(const std::string& path) { m_watch_path = path; }
    const std::string& WatchPath() const { return m_watch_path; }
    // Whether a record told that the watch folder itself went away since
    // the last call; the event daemon then watches nothing for it.
    bool TakeWatchGone() {
        const bool gone = watch_gone_;
        watch_gone_ = false;
        return gone;
    }

    // Pushes what the record stands for.
    void HandleRecord(const uint8_t* record, size_t length) override;
    // A rescan of the whole folder.
    void EventsLost() override;

    // 0: `event` is to be pushed, and `exchanged` too unless it is EV_EMPTY
    // (the second file of an exchange); -1: nothing is pushed for the record
    // (a rescan or an error report has already been made).
    int Translate(Event& event, Event& exchanged, const uint8_t* record, size_t length);

    // The path with the watch folder's bytes removed; only for paths in it.
    std::string GetRelativePath(const std::string& path) const;
    // The watch folder itself or a path below it.
    bool isFromWatch(const std::string& path) const;
    // The working directory or a path below it (a relative path).
    static bool isFromWorkingDirectory(const std::string& relative);
    // A file's resource fork: ".../name/..namedfork/rsrc".
    static bool isResourceForkPath(const std::string& relative);

private:
    // The event's shape before the working-directory rules.
    struct Classified {
        int32_t type = EV_EMPTY;
        std::string path;
        std::string new_path;
        kfs_event_arg_finfo info;
        bool moved_in = false;
        bool exchange = false;
        kfs_event_arg_finfo exchange_info;
    };

    bool IsWatchFolderGone(uint32_t kind, const KfsEventArgs& args);
    int Classify(uint32_t kind, const KfsEventArgs& args, Classified& out) const;
    bool IsSafe(const Classified& c) const;
    void ReportDroppedEvents(const std::string& path);
    int ResolveResourceFork(std::string& path, const kfs_event_arg_finfo& info) const;
    void PushRename(Event& event);
    void Push(Event& event);

    LocalEventSink& sink_;
    std::string m_watch_path;
    bool watch_gone_ = false;
};
