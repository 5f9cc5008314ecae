#include "NameSpellings.h"

#include "FileOp.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>

namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;
// Longer than any full canonical decomposition of one character.
constexpr utf8proc_ssize_t kDecompositionRoom = 16;
constexpr size_t kUtf8Room = 4;
constexpr int kStarter = 0;

using CodePoints = std::u32string;

// The full canonical decomposition of every character that has one, turned
// around: which characters decompose to a given sequence.
class Composers {
public:
    static const Composers& Instance() {
        static const Composers composers;
        return composers;
    }

    // The characters whose decomposition is |sequence|; null when none.
    const CodePoints* Of(const CodePoints& sequence) const {
        const auto found = composers_.find(sequence);
        return found == composers_.end() ? nullptr : &found->second;
    }
    // The longest sequence some character decomposes to that begins with
    // |code|; 0 when none does.
    size_t LongestFrom(char32_t code) const {
        const auto found = longest_from_.find(code);
        return found == longest_from_.end() ? 0 : found->second;
    }

private:
    Composers() {
        for (char32_t code = 0; code <= kLastCodePoint; ++code) {
            if (code >= kFirstSurrogate && code <= kLastSurrogate) continue;
            utf8proc_int32_t parts[kDecompositionRoom];
            int boundclass = 0;
            const utf8proc_ssize_t count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(code), parts,
                                                                   kDecompositionRoom, UTF8PROC_DECOMPOSE, &boundclass);
            if (count <= 0 || count > kDecompositionRoom) continue;
            if (count == 1 && static_cast<char32_t>(parts[0]) == code) continue;
            const CodePoints sequence(parts, parts + count);
            composers_[sequence].push_back(code);
            size_t& longest = longest_from_[sequence.front()];
            longest = std::max(longest, sequence.size());
        }
    }

    std::unordered_map<CodePoints, CodePoints> composers_;
    std::unordered_map<char32_t, size_t> longest_from_;
};

int CombiningClass(char32_t code) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(code))->combining_class;
}

// The canonical decomposition of |text|, marks in canonical order; false
// for text that is not valid UTF-8.
bool Decompose(std::string_view text, CodePoints& decomposed) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto length = static_cast<utf8proc_ssize_t>(text.size());
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
    const utf8proc_ssize_t needed = utf8proc_decompose(bytes, length, nullptr, 0, options);
    if (needed < 0) return false;
    std::vector<utf8proc_int32_t> buffer(static_cast<size_t>(needed));
    if (utf8proc_decompose(bytes, length, buffer.data(), needed, options) != needed) return false;
    decomposed.assign(buffer.begin(), buffer.end());
    return true;
}

void AppendUtf8(char32_t code, std::string& out) {
    utf8proc_uint8_t bytes[kUtf8Room];
    const utf8proc_ssize_t count = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code), bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
}

size_t Utf8Length(char32_t code) {
    utf8proc_uint8_t bytes[kUtf8Room];
    return static_cast<size_t>(utf8proc_encode_char(static_cast<utf8proc_int32_t>(code), bytes));
}

// Walks every spelling of one canonical decomposition: each run of marks
// in any order that canonical ordering brings back (marks of one class
// keep theirs), then each way of writing the sequence as characters. A
// name from the server is anyone's choice, so the walk gives up past a
// number of steps, as it does past |limit| spellings.
class SpellingWalk {
public:
    SpellingWalk(const CodePoints& decomposed, std::string_view composed, size_t limit, std::vector<std::string>& out)
        : decomposed_(decomposed), composed_(composed), limit_(limit), out_(out), composers_(Composers::Instance()) {}

    // False when the walk gave up.
    bool Run() {
        sequence_ = decomposed_;
        return Reorder(0);
    }

private:
    // Each run of marks from |from| on arranged, then the spellings.
    bool Reorder(size_t from) {
        size_t start = from;
        while (start < decomposed_.size() && CombiningClass(decomposed_[start]) == kStarter) ++start;
        if (start == decomposed_.size()) {
            if (!Step(sequence_.size())) return false;
            FindShortestTails();
            std::string spelling;
            return Write(0, spelling);
        }
        size_t end = start;
        while (end < decomposed_.size() && CombiningClass(decomposed_[end]) != kStarter) ++end;
        const CodePoints run(decomposed_, start, end - start);
        std::vector<bool> used(run.size(), false);
        return Arrange(run, used, start, end);
    }

    // Fills sequence_[at..end) with the unused marks of |run|: any mark that
    // no unused mark of its class precedes.
    bool Arrange(const CodePoints& run, std::vector<bool>& used, size_t at, size_t end) {
        if (!Step()) return false;
        if (at == end) return Reorder(end);
        std::vector<int> classes_taken;
        for (size_t index = 0; index < run.size(); ++index) {
            if (used[index]) continue;
            const int combining = CombiningClass(run[index]);
            if (std::find(classes_taken.begin(), classes_taken.end(), combining) != classes_taken.end()) continue;
            classes_taken.push_back(combining);
            used[index] = true;
            sequence_[at] = run[index];
            const bool within = Arrange(run, used, at + 1, end);
            used[index] = false;
            if (!within) return false;
        }
        return true;
    }

    // shortest_tail_[i]: the fewest bytes sequence_[i..) is written in, so
    // that no branch is walked that cannot end within a file name.
    void FindShortestTails() {
        const size_t size = sequence_.size();
        shortest_tail_.assign(size + 1, 0);
        for (size_t from = size; from-- > 0;) {
            size_t shortest = Utf8Length(sequence_[from]) + shortest_tail_[from + 1];
            const size_t longest = std::min(composers_.LongestFrom(sequence_[from]), size - from);
            for (size_t length = 1; length <= longest; ++length) {
                const CodePoints* composers = composers_.Of(sequence_.substr(from, length));
                if (composers == nullptr) continue;
                for (char32_t composer : *composers)
                    shortest = std::min(shortest, Utf8Length(composer) + shortest_tail_[from + length]);
            }
            shortest_tail_[from] = shortest;
        }
    }

    // Writes sequence_[from..) as characters after |spelling|.
    bool Write(size_t from, std::string& spelling) {
        if (!Step()) return false;
        if (spelling.size() + shortest_tail_[from] > NAME_MAX) return true;
        if (from == sequence_.size()) return Keep(spelling);
        const size_t kept = spelling.size();
        // The code point as it stands, then each character that decomposes
        // to a sequence starting with it.
        AppendUtf8(sequence_[from], spelling);
        const bool as_is = Write(from + 1, spelling);
        spelling.resize(kept);
        if (!as_is) return false;
        const size_t longest = std::min(composers_.LongestFrom(sequence_[from]), sequence_.size() - from);
        for (size_t length = 1; length <= longest; ++length) {
            const CodePoints* composers = composers_.Of(sequence_.substr(from, length));
            if (composers == nullptr) continue;
            for (char32_t composer : *composers) {
                AppendUtf8(composer, spelling);
                const bool within = Write(from + length, spelling);
                spelling.resize(kept);
                if (!within) return false;
            }
        }
        return true;
    }

    bool Keep(const std::string& spelling) {
        if (spelling == composed_) return true;
        if (out_.size() == limit_) return false;
        out_.push_back(spelling);
        return true;
    }

    bool Step(size_t count = 1) {
        steps_ += count;
        return steps_ <= kStepBudget;
    }

    // Far more than the spellings of any name within the lookup limit take.
    static constexpr size_t kStepBudget = 1 << 16;

    const CodePoints& decomposed_;
    const std::string_view composed_;
    const size_t limit_;
    std::vector<std::string>& out_;
    const Composers& composers_;
    CodePoints sequence_;
    std::vector<size_t> shortest_tail_;
    size_t steps_ = 0;
};

bool IsComposed(std::string_view name) {
    std::string composed;
    return SyncUTF8ToNFC(std::string(name), composed) == 0 && composed == name;
}

}  // namespace

bool ListOtherSpellings(std::string_view composed, size_t limit, std::vector<std::string>& spellings) {
    spellings.clear();
    CodePoints decomposed;
    if (!IsComposed(composed) || !Decompose(composed, decomposed)) return true;
    return SpellingWalk(decomposed, composed, limit, spellings).Run();
}

bool FindOtherSpellings(int dir_fd, std::string_view composed, std::vector<std::string>& present) {
    present.clear();
    std::vector<std::string> spellings;
    if (!ListOtherSpellings(composed, kMaxSpellingLookups, spellings)) return false;
    for (const std::string& spelling : spellings) {
        struct stat st;
        if (fstatat(dir_fd, spelling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            present.push_back(spelling);
        } else if (errno != ENOENT) {
            return false;
        }
    }
    return true;
}
