/*
 * Parses a fault text into a set of rules and publishes it through an atomic pointer. Each Disk*
 * wrapper first asks ErrorForFd or ErrorForAt, which turn the descriptor or name into a full path
 * and match it against the rules in order. The wrapper then either fails with the rule's error or
 * makes the real call, and either way a failure's errno is passed to DiskFull::Note. Installed
 * sets stay in a list for the whole run, so a reader that still holds an older pointer never sees
 * it freed.
 */
#include "DiskFaults.h"

#include "DiskFull.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

// A rule without a count never runs out.
constexpr long kUnlimited = -1;
constexpr size_t kFieldsWithoutCount = 3;
constexpr size_t kFieldsWithCount = 4;

struct ErrorName {
    const char* name;
    int number;
};
// The only error names the text may use, each mapped to its system number.
constexpr ErrorName kErrors[] = {{"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},
                                 {"EROFS", EROFS},   {"EACCES", EACCES}, {"EPERM", EPERM}};

struct CallName {
    const char* name;
    DiskCall call;
};
constexpr CallName kCalls[] = {{"create", DiskCall::kCreate},
                               {"read", DiskCall::kRead},
                               {"write", DiskCall::kWrite},
                               {"rename", DiskCall::kRename}};

struct Rule {
    DiskCall call;
    int error;
    std::string pattern;
    // Failures left; kUnlimited for ever.
    std::atomic<long> left{kUnlimited};
};

using Rules = std::vector<std::unique_ptr<Rule>>;

// Rules once installed are never freed: a call on another thread may be
// reading them while a test installs new ones. Each set stays listed (never
// destroyed, not even at exit, when threads may still be reading) so that it
// is still held rather than lost.
std::atomic<const Rules*> g_rules{nullptr};
std::mutex g_installed_mutex;
auto* const g_installed = new std::vector<std::unique_ptr<const Rules>>();

// A trailing separator gives no empty last part, but two in a row give an empty one: "a;;b" yields
// "a", "", "b".
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

bool ParseCount(const std::string& text, long& count) {
    // Only plain digits pass, so a sign or a blank is refused; strtol sets ERANGE for a count
    // beyond long, and 0 is refused because such a rule would never fail.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    count = strtol(text.c_str(), nullptr, 10);
    return errno == 0 && count > 0;
}

bool ParseRule(const std::string& text, Rule& rule, std::string& error) {
    // A ':' inside the pattern makes extra fields, so patterns cannot contain one.
    const std::vector<std::string> fields = Split(text, ':');
    if (fields.size() != kFieldsWithoutCount && fields.size() != kFieldsWithCount) {
        error = "'" + text + "' is not call:error:pattern[:count]";
        return false;
    }
    bool known_call = false;
    for (const CallName& call : kCalls) {
        if (fields[0] == call.name) {
            rule.call = call.call;
            known_call = true;
        }
    }
    if (!known_call) {
        error = "unknown call '" + fields[0] + "'";
        return false;
    }
    // 0 marks "no name matched": every listed error number is nonzero.
    rule.error = 0;
    for (const ErrorName& name : kErrors) {
        if (fields[1] == name.name) rule.error = name.number;
    }
    if (rule.error == 0) {
        error = "unknown error '" + fields[1] + "'";
        return false;
    }
    if (fields[2].empty()) {
        error = "empty pattern in '" + text + "'";
        return false;
    }
    rule.pattern = fields[2];
    long count = kUnlimited;
    // With three fields the count stays kUnlimited.
    if (fields.size() == kFieldsWithCount && !ParseCount(fields[3], count)) {
        error = "bad count '" + fields[3] + "'";
        return false;
    }
    rule.left = count;
    return true;
}

// Takes one failure from a matching rule; false when it is spent.
bool Spend(Rule& rule) {
    // compare_exchange_weak reloads left when it fails, so a race retries on the fresh count; with
    // left at 1, two threads at once get exactly one true.
    long left = rule.left.load();
    for (;;) {
        if (left == kUnlimited) return true;
        if (left == 0) return false;
        if (rule.left.compare_exchange_weak(left, left - 1)) return true;
    }
}

std::string FdPath(int fd) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    // readlink does not terminate its result, so the returned length bounds the string; a failure
    // gives an empty path.
    const ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length <= 0) return std::string();
    return std::string(target, static_cast<size_t>(length));
}

std::string PathAt(int dir_fd, const char* name) {
    // An absolute name is matched as given, since openat ignores dir_fd for it too.
    if (name[0] == '/') return name;
    std::string dir;
    if (dir_fd == AT_FDCWD) {
        // If getcwd fails, dir stays empty and the path becomes "/name".
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        if (cwd) dir = cwd.get();
    } else {
        dir = FdPath(dir_fd);
    }
    return dir + "/" + name;
}

// Fails the call with |error|.
int Refuse(int error) {
    DiskFull::Note(error);
    errno = error;
    return -1;
}

// A failed call leaves the disk-full mark when that was the reason.
template <typename T>
T Noted(T result) {
    // errno is read straight after the failed call, before anything else can change it.
    if (result < 0) DiskFull::Note(errno);
    return result;
}

}  // namespace

// The whole text is parsed before anything is published, so a bad rule returns with the old set
// still live.
bool DiskFaults::Install(const std::string& text, std::string& error) {
    auto rules = std::make_unique<Rules>();
    for (const std::string& part : Split(text, ';')) {
        if (part.empty()) continue;
        auto rule = std::make_unique<Rule>();
        if (!ParseRule(part, *rule, error)) return false;
        rules->push_back(std::move(rule));
    }
    // Text with no rules (empty, or only ';') stores null, which switches faults off.
    const Rules* now = rules->empty() ? nullptr : rules.get();
    {
        std::lock_guard<std::mutex> lock(g_installed_mutex);
        // The mutex guards only the list; readers go through the atomic pointer alone.
        if (now != nullptr) g_installed->push_back(std::move(rules));
    }
    // The sequentially consistent store pairs with the acquire loads, so a reader that sees the
    // pointer also sees the finished rules.
    g_rules.store(now);
    return true;
}

bool DiskFaults::Active() { return g_rules.load(std::memory_order_acquire) != nullptr; }

int DiskFaults::ErrorFor(DiskCall call, const std::string& path) {
    const Rules* rules = g_rules.load(std::memory_order_acquire);
    if (!rules) return 0;
    for (const auto& rule : *rules) {
        // Rules are tried in order, and a spent one is skipped so that a later rule for the same
        // call can still match; without FNM_PATHNAME, '*' also crosses '/'.
        if (rule->call != call || fnmatch(rule->pattern.c_str(), path.c_str(), 0) != 0) continue;
        if (Spend(*rule)) return rule->error;
    }
    return 0;
}

// Checking Active first means the /proc lookup costs nothing while no rules are installed.
int DiskFaults::ErrorForFd(DiskCall call, int fd) { return Active() ? ErrorFor(call, FdPath(fd)) : 0; }

int DiskFaults::ErrorForAt(DiskCall call, int dir_fd, const char* name) {
    return Active() ? ErrorFor(call, PathAt(dir_fd, name)) : 0;
}

ssize_t DiskRead(int fd, void* buffer, size_t length) {
    if (const int error = DiskFaults::ErrorForFd(DiskCall::kRead, fd)) return Refuse(error);
    return Noted(read(fd, buffer, length));
}

ssize_t DiskPread(int fd, void* buffer, size_t length, off_t offset) {
    if (const int error = DiskFaults::ErrorForFd(DiskCall::kRead, fd)) return Refuse(error);
    return Noted(pread(fd, buffer, length, offset));
}

ssize_t DiskWrite(int fd, const void* data, size_t length) {
    if (const int error = DiskFaults::ErrorForFd(DiskCall::kWrite, fd)) return Refuse(error);
    return Noted(write(fd, data, length));
}

int DiskOpen(const char* path, int flags, mode_t mode) { return DiskOpenAt(AT_FDCWD, path, flags, mode); }

int DiskOpenAt(int dir_fd, const char* name, int flags, mode_t mode) {
    // Only opens that may create are checked; a plain open never fails by rule.
    if ((flags & O_CREAT) != 0) {
        if (const int error = DiskFaults::ErrorForAt(DiskCall::kCreate, dir_fd, name)) return Refuse(error);
    }
    return Noted(openat(dir_fd, name, flags, mode));
}

int DiskMkdirAt(int dir_fd, const char* name, mode_t mode) {
    if (const int error = DiskFaults::ErrorForAt(DiskCall::kCreate, dir_fd, name)) return Refuse(error);
    return Noted(mkdirat(dir_fd, name, mode));
}

int DiskRenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    // A rename is matched by its target, to_dir plus to.
    if (const int error = DiskFaults::ErrorForAt(DiskCall::kRename, to_dir, to)) return Refuse(error);
    return Noted(flags == 0 ? renameat(from_dir, from, to_dir, to) : renameat2(from_dir, from, to_dir, to, flags));
}

int DiskMkostemp(char* name_template, int flags) {
    // The template is matched before mkostemp fills in its suffix, so a pattern must allow for the
    // template's letters.
    if (const int error = DiskFaults::ErrorForAt(DiskCall::kCreate, AT_FDCWD, name_template)) return Refuse(error);
    return Noted(mkostemp(name_template, flags));
}

bool DiskMayFlush(int fd) {
    // Refuse returns -1, so this yields false with errno set and the failure already noted.
    if (const int error = DiskFaults::ErrorForFd(DiskCall::kWrite, fd)) return Refuse(error) == 0;
    return true;
}
