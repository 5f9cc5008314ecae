/*
 * Keeps the users file's passwords and the sessions handed out in two maps behind one mutex, so
 * handlers on several connection threads can share one Accounts. Load reads the file and hands its
 * text to Parse, which fills both maps; sessions named in the file are numbered in file order
 * before any made at run time. Verify compares passwords in constant time for equal lengths, and
 * CreateSession draws a random hex token that FindSession later resolves back to its user and
 * number.
 */
#include "Accounts.h"

#include "ErrorCodes.h"
#include "Logger.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "accounts"

namespace {

constexpr size_t kSessionBytes = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

// 16 random bytes become 32 lowercase hex digits, high nibble first (byte 0xa7 gives "a7"); a
// random-source failure yields an empty token, which FindSession never matches.
std::string RandomToken() {
    unsigned char bytes[kSessionBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return std::string();
    std::string token;
    for (unsigned char byte : bytes) {
        token += kHexDigits[byte >> 4];
        token += kHexDigits[byte & 0xf];
    }
    return token;
}

bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int Accounts::Load(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the users file '" + path + "'";
        return -1;
    }
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        LOG_WARNING("the users file '%s' holds passwords and can be read by others\n", path.c_str());
    std::stringstream text;
    text << file.rdbuf();
    return Parse(text.str(), error);
}

int Accounts::Parse(const std::string& text, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    // The number counts every line, skipped ones included, so an error names the file's own line;
    // lines before a bad one stay applied.
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // With "ann:pw:tok" the colons sit at 3 and 6, giving user "ann", password "pw" and
        // session "tok"; "ann:pw" has no session, and a later line for the same user replaces the
        // password.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        const std::string user = line.substr(0, first);
        if (first == std::string::npos || user.empty()) {
            error = "line " + std::to_string(number) + " of the users file is not user:password[:session]";
            return -1;
        }
        const std::string password = line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        std::lock_guard<std::mutex> lock(mutex_);
        passwords_[user] = password;
        if (second != std::string::npos && second + 1 < line.size()) AddSession(line.substr(second + 1), user);
    }
    return 0;
}

uint8_t Accounts::Verify(const std::string& user, const std::string& password) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = passwords_.find(user);
    if (found == passwords_.end()) return kRespBadUser;
    return SameSecret(found->second, password) ? kServerResponseOk : kRespBadPassword;
}

// Callers hold mutex_. The counter is pre-incremented, so the first session is number 1, and a
// repeated token is replaced under a new number.
std::string Accounts::AddSession(const std::string& token, const std::string& user) {
    sessions_[token] = SessionInfo{user, ++session_count_};
    return token;
}

std::string Accounts::CreateSession(const std::string& user) {
    const std::string token = RandomToken();
    if (token.empty()) return token;
    std::lock_guard<std::mutex> lock(mutex_);
    return AddSession(token, user);
}

bool Accounts::FindSession(const std::string& token, SessionInfo& info) const {
    if (token.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) return false;
    info = found->second;
    return true;
}

std::string SessionLabel(const std::string& token, const SessionInfo* info) {
    if (info) return info->user + "#" + std::to_string(info->number);
    return token.empty() ? "-" : "?";
}
