/*
 * Parses fault rule lines and hands each request the faults those rules ask for. ParseFaultRule
 * splits a line into words: a command (a name from kCommandNames or a number), an action from
 * kActionNames, the operand that action takes, an optional count and an optional "at PATH" scope.
 * FaultInjector keeps two rule lists: flag rules added by AddRule, and control-file rules that
 * ReloadIfChanged rebuilds whenever the file's inode, size or modification time differ. Take,
 * TakeFor and SentPath each take mutex_ and reload before reading the rules. Take and TakeFor fill
 * a FaultPlan from the first usable rule of each action, file rules first, while SentPath serves
 * path-as rules; each use lowers a finite count.
 */
#include "FaultInjector.h"

#include "Logger.h"
#include "ProtoCommon.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "fault-injector"

namespace {

// A remaining count of -1 is never used up: TakeInto and SentPath only decrement positive counts,
// and Matches rejects only 0.
constexpr int64_t kUnlimited = -1;
constexpr uint64_t kNanosPerSecond = 1000000000;

struct NamedCommand {
    const char* name;
    uint8_t command;
};

// Names are tried before numbers in ParseFaultCommand, and "any" maps to 0, which Matches treats
// as every command.
constexpr NamedCommand kCommandNames[] = {
    {"any", 0},         {"auth", SCMD_AUTH},          {"pull", SCMD_EVT_PULL},
    {"node", SCMD_EVT_RECV}, {"download", SCMD_EVT_SEND}, {"test-conn", SCMD_TEST_CONN},
    {"check-user", SCMD_USER_CHECK}, {"connect", SCMD_REQUEST_CONNECT}, {"remove", SCMD_EVT_REMOVE},
    {"list-view", SCMD_LIST_VIEW}, {"auth2", SCMD_AUTH_2}, {"upload", SCMD_EVT_RECV_2},
};

// What follows an action's name.
enum class Operand { kNone, kNumber, kTwoPaths };

struct NamedAction {
    const char* name;
    FaultAction action;
    Operand operand;
};

// The operand kind decides what ParseFaultRule reads after the action word: one number, two
// encoded paths or nothing.
constexpr NamedAction kActionNames[] = {
    {"respond", FaultAction::kRespond, Operand::kNumber},
    {"close-after", FaultAction::kCloseAfter, Operand::kNumber},
    {"delay", FaultAction::kDelay, Operand::kNumber},
    {"bad-seqid", FaultAction::kBadSequence, Operand::kNone},
    {"dotdot-path", FaultAction::kDotDotPath, Operand::kNone},
    {"alive", FaultAction::kAlive, Operand::kNumber},
    {"bad-checksum", FaultAction::kBadChecksum, Operand::kNone},
    {"path-as", FaultAction::kPathAs, Operand::kTwoPaths},
    {"event-count", FaultAction::kEventCount, Operand::kNumber},
    {"payload-size", FaultAction::kPayloadSize, Operand::kNumber},
    {"content-size", FaultAction::kContentSize, Operand::kNumber},
    {"respond-after-data", FaultAction::kRespondAfterData, Operand::kNumber},
    {"attr-payload-size", FaultAction::kAttrPayloadSize, Operand::kNumber},
    {"attr-size", FaultAction::kAttrSize, Operand::kNumber},
};

// The actions a request's plan is made of; path-as is looked up per path.
constexpr FaultAction kPlanActions[] = {
    FaultAction::kRespond,     FaultAction::kCloseAfter, FaultAction::kDelay,
    FaultAction::kBadSequence, FaultAction::kDotDotPath, FaultAction::kAlive,
    FaultAction::kBadChecksum, FaultAction::kEventCount, FaultAction::kPayloadSize,
    FaultAction::kContentSize, FaultAction::kRespondAfterData, FaultAction::kAttrPayloadSize,
    FaultAction::kAttrSize,
};

// The word before the entry a rule is kept for.
constexpr const char* kAtPathWord = "at";

// The two-character token of two double quotes stands for the empty path, which a bare word cannot
// express because stream extraction never yields an empty word.
constexpr const char* kEmptyPathToken = "\"\"";
constexpr int kHexBase = 16;

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, so DecodePath can
// reject a bad escape.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path token: %XX stands for the byte XX, "" for the empty path, so that
// blanks, control bytes and any other byte can be written.
bool DecodePath(const std::string& token, std::string& path) {
    // A word missing from the rule line leaves its token empty, so a line that ends early is
    // refused here.
    if (token.empty()) return false;
    if (token == kEmptyPathToken) {
        path.clear();
        return true;
    }
    std::string decoded;
    for (size_t index = 0; index < token.size(); ++index) {
        if (token[index] != '%') {
            decoded += token[index];
            continue;
        }
        // An escape needs two characters after the '%': in "a%4" (size 3, index 1) 1+2 >= 3
        // refuses it, while "a%41" (size 4) passes.
        if (index + 2 >= token.size()) return false;
        const int high = HexDigit(token[index + 1]);
        const int low = HexDigit(token[index + 2]);
        if (high < 0 || low < 0) return false;
        // The two digits form one byte: "%2F" gives 2*16+15 = 47.
        decoded += static_cast<char>(high * kHexBase + low);
        index += 2;
    }
    path = decoded;
    return true;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    // Only plain decimal digits get through, so strtoull never sees a sign or leading blanks;
    // errno catches values past unsigned long long, and |max| bounds the rest.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long parsed = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed > max) return false;
    value = parsed;
    return true;
}

bool ParseCount(const std::string& token, int64_t& remaining) {
    uint64_t count = 0;
    if (token == "once") {
        remaining = 1;
    } else if (token == "always") {
        remaining = kUnlimited;
    } else if (token.size() > 1 && token[0] == 'x' && ParseNumber(token.substr(1), INT32_MAX, count) && count > 0) {
        remaining = static_cast<int64_t>(count);
    } else {
        return false;
    }
    return true;
}

// Response codes must fit a byte and may not be 1; delay and alive go into 32-bit plan fields.
// Other actions take any 64-bit value, so "respond 256" parses as a number but fails here.
bool ValueFits(FaultAction action, uint64_t value) {
    switch (action) {
        case FaultAction::kRespond:
        case FaultAction::kRespondAfterData:
            return value <= UINT8_MAX && value != 1;
        case FaultAction::kDelay:
        case FaultAction::kAlive:
            return value <= UINT32_MAX;
        default:
            return true;
    }
}

// A rule with no uses left stays in its list but never matches again.
bool Matches(const FaultRule& rule, uint8_t command, FaultAction action) {
    return rule.remaining != 0 && rule.action == action && (rule.command == 0 || rule.command == command);
}

// Copies the rule's value into the plan field for its action, narrowing to the widths ValueFits
// checked when the rule was parsed; path-as is left to SentPath.
void Apply(const FaultRule& rule, FaultPlan& plan) {
    switch (rule.action) {
        case FaultAction::kRespond:
            plan.respond = static_cast<uint8_t>(rule.value);
            break;
        case FaultAction::kCloseAfter:
            plan.close_after = rule.value;
            break;
        case FaultAction::kDelay:
            plan.delay_ms = static_cast<uint32_t>(rule.value);
            break;
        case FaultAction::kBadSequence:
            plan.bad_sequence = true;
            break;
        case FaultAction::kDotDotPath:
            plan.dotdot_path = true;
            break;
        case FaultAction::kAlive:
            plan.alive = static_cast<uint32_t>(rule.value);
            break;
        case FaultAction::kBadChecksum:
            plan.bad_checksum = true;
            break;
        case FaultAction::kEventCount:
            plan.event_count = rule.value;
            break;
        case FaultAction::kPayloadSize:
            plan.payload_size = rule.value;
            break;
        case FaultAction::kContentSize:
            plan.content_size = rule.value;
            break;
        case FaultAction::kRespondAfterData:
            plan.respond_after_data = static_cast<uint8_t>(rule.value);
            break;
        case FaultAction::kAttrPayloadSize:
            plan.attr_payload_size = rule.value;
            break;
        case FaultAction::kAttrSize:
            plan.attr_size = rule.value;
            break;
        case FaultAction::kPathAs:
            break;
    }
}

}  // namespace

// "any" and "0" both yield command 0; other numbers are accepted up to 255.
bool ParseFaultCommand(const std::string& token, uint8_t& command) {
    for (const NamedCommand& named : kCommandNames) {
        if (token == named.name) {
            command = named.command;
            return true;
        }
    }
    uint64_t number = 0;
    if (!ParseNumber(token, UINT8_MAX, number)) return false;
    command = static_cast<uint8_t>(number);
    return true;
}

bool ParseFaultRule(const std::string& line, FaultRule& rule, std::string& error) {
    std::istringstream words(line);
    std::string command_token, action_token, token;
    // A line with fewer words leaves these tokens empty; they then fail as an unknown command or
    // action, with an empty name in the message.
    words >> command_token >> action_token;
    FaultRule parsed;
    if (!ParseFaultCommand(command_token, parsed.command)) {
        error = "unknown command '" + command_token + "'";
        return false;
    }
    const NamedAction* action = nullptr;
    for (const NamedAction& named : kActionNames)
        if (action_token == named.name) action = &named;
    if (!action) {
        error = "unknown action '" + action_token + "'";
        return false;
    }
    parsed.action = action->action;
    // The value must be decimal digits; the range is then checked per action by ValueFits.
    if (action->operand == Operand::kNumber) {
        words >> token;
        if (!ParseNumber(token, UINT64_MAX, parsed.value) || !ValueFits(parsed.action, parsed.value)) {
            error = "bad value '" + token + "' for " + action_token;
            return false;
        }
    } else if (action->operand == Operand::kTwoPaths) {
        std::string real, sent;
        words >> real >> sent;
        if (!DecodePath(real, parsed.real_path) || !DecodePath(sent, parsed.sent_path)) {
            error = "bad paths '" + real + "' '" + sent + "' for " + action_token + " (REAL SENT, %XX escapes)";
            return false;
        }
    }
    // A failed extraction leaves the string unchanged, so without this clear a numeric operand
    // would be read again as the count word.
    token.clear();
    // The count is optional: when the next word is "at" it is left for the scope check below, and
    // the default of one use stays.
    if (words >> token && token != kAtPathWord) {
        if (!ParseCount(token, parsed.remaining)) {
            error = "bad count '" + token + "' (once, always or xN)";
            return false;
        }
        token.clear();
        words >> token;
    }
    if (token == kAtPathWord) {
        std::string path_token, path;
        words >> path_token;
        if (!DecodePath(path_token, path)) {
            error = "bad path '" + path_token + "' after at (%XX escapes)";
            return false;
        }
        // Checked after the path is decoded, so a path-as rule with an "at" scope is refused even
        // when its path is valid.
        if (parsed.action == FaultAction::kPathAs) {
            error = "path-as names its entry already";
            return false;
        }
        parsed.at_path = path;
        token.clear();
    }
    // Any word still pending or left over is refused: in "any delay 5 once extra" the token is
    // "extra", and in "any delay 5 at a b" it is "b".
    if (!token.empty() || words >> token) {
        error = "unexpected '" + token + "'";
        return false;
    }
    // |rule| is written only when the whole line parsed, so on error the caller's rule keeps its
    // old value.
    rule = parsed;
    return true;
}

// Flag rules persist until the process ends and are searched after the control-file rules.
void FaultInjector::AddRule(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_rules_.push_back(rule);
}

// The default stamp has size -1, which stat never reports, so the next ReloadIfChanged reads the
// file if it exists.
void FaultInjector::SetControlFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    control_path_ = path;
    stamp_ = FileStamp();
}

// Runs with mutex_ already held by the caller. If stat fails the stamp keeps its defaults, so a
// file that disappears differs from its last stamp and its rules are dropped; they come back only
// when the file reappears.
void FaultInjector::ReloadIfChanged() {
    if (control_path_.empty()) return;
    struct stat info;
    FileStamp stamp;
    if (stat(control_path_.c_str(), &info) == 0) {
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        // Nanosecond time catches rewrites that keep the size, and the inode catches a file
        // swapped in by rename.
        stamp.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * kNanosPerSecond + info.st_mtim.tv_nsec;
    }
    if (stamp == stamp_) return;
    // Uses are counted on the stored rules, so each reload restores every file rule's count from
    // its text.
    stamp_ = stamp;
    file_rules_.clear();
    std::ifstream file(control_path_);
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        // Blank lines and lines whose first byte is '#' are skipped; an indented '#' is parsed as
        // a rule and is refused. Skipped lines still count, so warnings name the file's own line
        // number.
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
        FaultRule rule;
        std::string error;
        if (ParseFaultRule(line, rule, error)) {
            file_rules_.push_back(rule);
        } else {
            LOG_WARNING("fault control file '%s' line %d ignored: %s\n", control_path_.c_str(), number,
                        error.c_str());
        }
    }
}

// Passing nullopt limits this plan to rules without an "at" scope.
FaultPlan FaultInjector::Take(uint8_t command) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReloadIfChanged();
    FaultPlan plan;
    TakeInto(command, std::nullopt, plan);
    return plan;
}

// A rule scoped to |path| overwrites what Take put in |plan| for the same action; actions with no
// scoped rule leave the plan as it was.
void FaultInjector::TakeFor(uint8_t command, const std::string& path, FaultPlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReloadIfChanged();
    TakeInto(command, path, plan);
}

// For each action, file rules come before flag rules and the first match wins; a used-up rule
// fails Matches, so a later one takes over. With "any delay 5 once" then "any delay 9 always", the
// first request waits 5 ms and later ones wait 9.
void FaultInjector::TakeInto(uint8_t command, const std::optional<std::string>& path, FaultPlan& plan) {
    for (FaultAction action : kPlanActions) {
        FaultRule* taken = nullptr;
        for (auto* rules : {&file_rules_, &flag_rules_}) {
            for (FaultRule& rule : *rules) {
                // The optional comparison matches nullopt only to unscoped rules and a string only
                // to rules scoped to exactly that path.
                if (!taken && rule.at_path == path && Matches(rule, command, action)) taken = &rule;
            }
        }
        if (!taken) continue;
        // A rule at 1 drops to 0 and is skipped from then on, while an unlimited rule at -1 stays
        // as it is.
        if (taken->remaining > 0) --taken->remaining;
        Apply(*taken, plan);
    }
}

// The first matching path-as rule for |real| is used once and its SENT path returned; with none,
// the real path goes out unchanged.
std::string FaultInjector::SentPath(uint8_t command, const std::string& real) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReloadIfChanged();
    for (auto* rules : {&file_rules_, &flag_rules_}) {
        for (FaultRule& rule : *rules) {
            if (!Matches(rule, command, FaultAction::kPathAs) || rule.real_path != real) continue;
            if (rule.remaining > 0) --rule.remaining;
            return rule.sent_path;
        }
    }
    return real;
}
