// sync-daemon as the UI's child: its standard input is a pipe the command
// bytes go through, its standard output and error a pipe the UI reads.
// The child gets its own process group, so a Ctrl-C on the terminal reaches
// the UI alone and the UI ends the daemon in order; and it is sent SIGTERM
// should the UI die without stopping it.
#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

#include <string>
#include <vector>

class DaemonChild {
public:
    DaemonChild() = default;
    ~DaemonChild();
    DaemonChild(const DaemonChild&) = delete;
    DaemonChild& operator=(const DaemonChild&) = delete;

    // Starts |program| with |args|; false with |error| set when it cannot.
    bool Start(const std::string& program, const std::vector<std::string>& args, std::string& error);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    // Writes one command byte; false when the daemon does not take it.
    bool SendCommand(unsigned char command);
    // Ends the command input: at its end the daemon notices a signal.
    void CloseInput() { input_.reset(); }
    void Signal(int signal_number);

    // The pipe of its output; invalid once it reached its end.
    int output_fd() const { return output_.get(); }
    // Complete lines of output read so far (without the line feed); the
    // rest of a line waits for its end, or for the end of the pipe.
    std::vector<std::string> ReadOutput();

    // Reaps the child if it has ended: true then, with its description
    // ("sync-daemon exited with status 0") and the status the UI exits with.
    bool Reap(std::string& how, int& exit_status);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd input_;
    UniqueFd output_;
    std::string partial_line_;
};
