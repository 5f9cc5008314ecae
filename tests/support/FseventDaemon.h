// fsevent-daemon as a child process for tests, and a client of it that
// registers a folder and reads its records.
#pragma once

#include "KfsEventParser.h"
#include "TestDir.h"
#include "UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class FseventDaemonProcess {
public:
    // `extra_args` go after --socket and --log-levels.
    explicit FseventDaemonProcess(std::vector<std::string> extra_args = {});
    ~FseventDaemonProcess();
    FseventDaemonProcess(const FseventDaemonProcess&) = delete;
    FseventDaemonProcess& operator=(const FseventDaemonProcess&) = delete;

    // Starts it (again) and waits until its socket takes connections.
    bool Start();
    // The arguments after --socket and --log-levels from the next Start on.
    void SetExtraArgs(std::vector<std::string> extra_args) { extra_args_ = std::move(extra_args); }
    // SIGTERM; its exit status, or -1.
    int Stop();
    // SIGKILL: gone without cleaning up.
    void Kill();
    bool Running() const { return pid_ > 0; }

    const std::string& socket_path() const { return socket_path_; }
    // Its standard error: the log.
    std::string log() const;
    bool WaitForLog(const std::string& text, int timeout_ms = 10000) const;
    // How often `text` is in the log.
    size_t CountInLog(const std::string& text) const;

private:
    TestDir dir_;
    std::string socket_path_;
    std::vector<std::string> extra_args_;
    pid_t pid_ = -1;
};

// One record as a test compares it.
struct FsRecord {
    uint32_t type = 0;
    int32_t pid = 0;
    KfsEventArgs args;
    std::string bytes;

    uint32_t kind() const { return type & FSE_KIND_MASK; }
    bool dropped() const { return (type & FSE_CONTAINS_DROPPED_EVENTS) != 0; }
    bool is_dir() const { return (args.first_info.mode & kKfsModeTypeMask) == kKfsModeDirectory; }
    // "3 /w/a -> /w/b": kind and paths.
    std::string Text() const;
};

class FseventClient {
public:
    // Connects and registers `folder` (sent as given).
    bool Register(const std::string& socket_path, const std::string& folder);
    // Waits until the daemon watches the folder: a probe file's creation
    // must come back. The probe's own records are read and dropped.
    bool WaitWatching(int timeout_ms = 10000);
    // The next record, waiting up to `timeout_ms`; false when none came.
    bool Next(FsRecord& record, int timeout_ms = 5000);
    // Reads until `done` holds for a record; every record read is kept.
    bool ReadUntil(const std::function<bool(const FsRecord&)>& done, int timeout_ms = 5000);
    // Reads everything that arrives within `quiet_ms` of the last record.
    void Drain(int quiet_ms = 300);
    const std::vector<FsRecord>& records() const { return records_; }
    std::vector<std::string> Texts() const;
    void ClearRecords() { records_.clear(); }
    int fd() const { return fd_.get(); }
    void Close() { fd_.reset(); }

private:
    bool Fill(int timeout_ms);

    UniqueFd fd_;
    std::string folder_;
    std::string buffer_;
    std::vector<FsRecord> records_;
    int probes_ = 0;
};
