// Faults a test asks the server to commit, given as rules on the command
// line (--fault RULE) or in a control file the server reads again whenever
// it changes. A rule is one line:
//
//   COMMAND ACTION [VALUE] [once | always | xN] [at PATH]
//
// COMMAND is a command number, one of the names below or "any"; the
// count defaults to once. "at PATH" keeps the rule for the requests that
// name the entry PATH (download, upload, remove and node requests; %XX
// as in path-as), so that cases on different entries do not take each
// other's faults. Actions:
//   respond CODE      answer with response code CODE (not 1) instead of
//                     doing the work; the request is read in full first
//                     (an upload is refused before its acknowledgement)
//   respond-after-data CODE
//                     an upload is acknowledged and its data received,
//                     then answered with CODE (not 1); nothing is stored
//   close-after N     close the connection once N bytes of the answer are
//                     out (0: before any)
//   delay MS          wait MS milliseconds before answering
//   bad-seqid         number the last event (pull) or view (list-view)
//                     one too high
//   dotdot-path       send the entry's path with a ".." component
//   bad-checksum      announce a content checksum (download) that the
//                     content does not have
//   alive SECONDS     grant SECONDS of keep-alive instead of the setting
//   path-as REAL SENT send the entry REAL under the path SENT wherever an
//                     answer names it (pull events, download and upload
//                     answers); %XX in either stands for the byte XX and
//                     "" for the empty path
//   event-count N     announce N events in a pull answer (the real ones
//                     follow)
//   payload-size N    announce N bytes for a download's content payload
//                     (the real blocks follow)
//   content-size N    announce N as the size of a download's content
//   attr-payload-size N
//                     announce N bytes for a download's attribute payload
//                     (the real blocks follow)
//   attr-size N       announce N as the size of a download's attributes
// Each request takes at most one rule of each action, the first that
// matches and is not used up; control-file rules come before flag rules.
// A path-as rule is used up only by an answer that names its entry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum class FaultAction {
    kRespond,
    kCloseAfter,
    kDelay,
    kBadSequence,
    kDotDotPath,
    kAlive,
    kBadChecksum,
    kPathAs,
    kEventCount,
    kPayloadSize,
    kContentSize,
    kRespondAfterData,
    kAttrPayloadSize,
    kAttrSize,
};

struct FaultRule {
    // 0: any command.
    uint8_t command = 0;
    FaultAction action = FaultAction::kRespond;
    uint64_t value = 0;
    // Uses left; negative: unlimited.
    int64_t remaining = 1;
    // path-as: the entry and the path it is sent under.
    std::string real_path;
    std::string sent_path;
    // "at PATH": only requests naming this entry; empty: any request.
    std::optional<std::string> at_path;
};

// What the rules ask of one request.
struct FaultPlan {
    std::optional<uint8_t> respond;
    std::optional<uint64_t> close_after;
    uint32_t delay_ms = 0;
    bool bad_sequence = false;
    bool dotdot_path = false;
    bool bad_checksum = false;
    std::optional<uint32_t> alive;
    std::optional<uint64_t> event_count;
    std::optional<uint64_t> payload_size;
    std::optional<uint64_t> content_size;
    std::optional<uint8_t> respond_after_data;
    std::optional<uint64_t> attr_payload_size;
    std::optional<uint64_t> attr_size;
};

bool ParseFaultRule(const std::string& line, FaultRule& rule, std::string& error);
// The command a rule token names: a number, a name or "any" (0).
bool ParseFaultCommand(const std::string& token, uint8_t& command);

class FaultInjector {
public:
    void AddRule(const FaultRule& rule);
    // Rules in this file replace the file's earlier rules each time it
    // changes; a missing file has none.
    void SetControlFile(const std::string& path);
    // The plan for a request of |command|; uses up what it takes. Rules
    // kept for a path wait for TakeFor.
    FaultPlan Take(uint8_t command);
    // Once the request names the entry |path|: the rules kept for it join
    // |plan|, each replacing what the plan had for its action.
    void TakeFor(uint8_t command, const std::string& path, FaultPlan& plan);
    // The path an answer to |command| names the entry |real| by: the SENT
    // of the first path-as rule for it (which this uses), else |real|.
    std::string SentPath(uint8_t command, const std::string& real);

private:
    void ReloadIfChanged();
    // Fills |plan| from the first usable rule of each action whose path
    // scope is |path| (nullopt: the rules for any path).
    void TakeInto(uint8_t command, const std::optional<std::string>& path, FaultPlan& plan);

    std::vector<FaultRule> flag_rules_;
    std::vector<FaultRule> file_rules_;
    std::string control_path_;
    // What identified the control file when it was read last.
    struct FileStamp {
        ino_t inode = 0;
        off_t size = -1;
        int64_t mtime_ns = -1;
        bool operator==(const FileStamp& other) const {
            return inode == other.inode && size == other.size && mtime_ns == other.mtime_ns;
        }
    } stamp_;
    std::mutex mutex_;
};
