// The accounts of the users file (one "user:password[:session]" line each)
// and the sessions handed out. A session named in the file is valid from
// the start, so a client configuration can carry it. Session tokens and
// passwords are never written to a log; lines name a session by its
// user and a number instead (SessionLabel).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct SessionInfo {
    std::string user;
    // Order in which the server learnt the session, from 1.
    uint32_t number = 0;
};

class Accounts {
public:
    // Reads the users file; |error| says what is wrong with it. Blank lines
    // and lines starting with '#' are skipped.
    int Load(const std::string& path, std::string& error);
    // Parses the text of a users file (Load's work, for tests).
    int Parse(const std::string& text, std::string& error);

    // kServerResponseOk, or the response codes for an unknown user (4) or
    // a wrong password (5).
    uint8_t Verify(const std::string& user, const std::string& password) const;
    // A new session for a verified user.
    std::string CreateSession(const std::string& user);
    bool FindSession(const std::string& token, SessionInfo& info) const;

private:
    std::string AddSession(const std::string& token, const std::string& user);

    std::map<std::string, std::string> passwords_;
    std::map<std::string, SessionInfo> sessions_;
    uint32_t session_count_ = 0;
    mutable std::mutex mutex_;
};

// How log lines show a session: "user#number", "-" for none given, "?"
// for one the server does not know.
std::string SessionLabel(const std::string& token, const SessionInfo* info);
