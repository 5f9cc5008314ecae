// The relay's side of the upgrade exchange: the request's head, read and
// checked, and the answer's head.
#pragma once

#include "ConnectionInfo.h"

#include <optional>
#include <string>
#include <vector>

// What a relay answers in "X-Target-Status".
enum RelayStatus : int {
    kRelayConnected = 0,
    kRelayTargetUnreachable = 1,
    kRelayBadRequest = 2,
    kRelayBadToken = 3,
};

struct UpgradeRequest {
    std::string target_host;
    int target_port = 0;
};

// Accumulates the request head line by line within the limits the client
// also keeps (100 lines, 16 KiB).
class UpgradeHeadReader {
public:
    enum class Step { kMore, kDone, kTooLong };
    // One byte of the head.
    Step Add(char byte);
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
    std::string current_;
    size_t bytes_ = 0;
};

// Checks the request's lines: the request line, the expected Host, the
// Upgrade header, the target, and a token that decrypts to that target.
// The target, or the status to refuse with (|why| says what is wrong).
std::optional<UpgradeRequest> CheckUpgradeRequest(const std::vector<std::string>& lines,
                                                  const std::string& expected_host, const RelayKey& key,
                                                  RelayStatus& status, std::string& why);

// The answer head for |status|; "X-Target-Status" is left out when
// |with_status| is false and written in lower case when |lower_case|.
std::string UpgradeAnswer(int status, bool with_status = true, bool lower_case = false);
