// One connection accepted on the UI port: its bytes read as they come and
// cut into messages.
#pragma once

#include "UiMessage.h"
#include "UiStreamParser.h"
#include "UniqueFd.h"

#include <string>
#include <vector>

class DaemonConnection {
public:
    explicit DaemonConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    // Reads everything waiting and appends its messages. False once the
    // connection has ended: |problem| then says why when the stream was
    // malformed or cut inside a message, and stays empty for a clean end.
    bool ReadAvailable(std::vector<UiMessage>& messages, std::string& problem);

private:
    UniqueFd fd_;
    UiStreamParser parser_;
};
