// Signing in again for a running daemon whose session the server refused:
// the session is checked first (a refusal of one request is not an
// expired session), then the account stored in client.conf signs in and
// the new session replaces the old one in the file.
#pragma once

#include <string>

class SessionRenewal {
public:
    enum class Result {
        kRenewed,          // |session| is the new one, written to the file
        kSessionAccepted,  // the server still takes the session
        kFailed,           // |text| says why
    };

    explicit SessionRenewal(std::string conf_path) : conf_path_(std::move(conf_path)) {}

    Result Renew(const std::string& current_session, std::string& session, std::string& text) const;

private:
    std::string conf_path_;
};
