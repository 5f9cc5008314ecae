// sync-daemon as a child process: a demo layout in a temporary folder, a
// pipe for its command bytes, and waits on its log and its exit.
#pragma once

#include "TestDir.h"
#include "UniqueFd.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The layout a UI would prepare: watch folder, database folder, filter
// file and debug switch file, and a client.conf naming them.
class DaemonLayout {
public:
    // `extra_conf` is appended to client.conf (more keys, or overrides).
    explicit DaemonLayout(const std::string& extra_conf = std::string(),
                          const std::string& debug_switch = "default_component=7\nclient_debug=7\n"
                                                            "client_task_mgr_debug=7\nsysinfo_mgr=7\n");

    const TestDir& dir() const { return dir_; }
    std::string watch() const { return dir_ / "watch"; }
    std::string db() const { return dir_ / "app/db"; }
    std::string conf() const { return dir_ / "app/conf/client.conf"; }
    std::string filter() const { return dir_ / "app/conf/filter"; }
    std::string log_path() const { return dir_ / "app/log/syncfolder_c.log"; }
    std::string log() const { return ReadFileText(log_path()); }

private:
    TestDir dir_;
};

class DaemonProcess {
public:
    // |environment| ("NAME=value") is added to what the test runs with.
    explicit DaemonProcess(const std::string& conf_path, const std::vector<std::string>& environment = {});
    // Any program run the same way (sync-ui, say): argv[0] is its path;
    // standard output and standard error go to |output_path|.
    DaemonProcess(const std::vector<std::string>& argv, const std::string& output_path);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    void Send(const std::string& bytes);
    void CloseInput();
    void Signal(int signal_number);
    // Exit status, or -1 if it has not exited within the time (or died of a
    // signal).
    int WaitExit(int timeout_ms = 10000);
    // Whether the process is still there (it is reaped when it is not).
    bool Running();
    pid_t pid() const { return pid_; }

private:
    void Spawn(const std::vector<std::string>& argv, const std::string& output_path,
               const std::vector<std::string>& environment = {});

    pid_t pid_ = -1;
    UniqueFd input_;
    bool reaped_ = false;
};

// Polls `file` until it holds `text` or the time is up.
bool WaitForText(const std::string& file, const std::string& text, int timeout_ms = 10000);
