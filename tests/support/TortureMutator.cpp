/*
 * Makes seeded random changes to either the local watch folder or the server's share, and
 * remembers every content it writes so that a later check can tell a torn file from a written
 * version. Step lists the side's tree, picks a kind of change by weight and hands it to Apply,
 * which falls back to a creation or a new folder when the tree has nothing to act on. Local
 * changes are made in place with system calls; share changes go through the server's admin
 * subcommands.
 */
#include "TortureMutator.h"

#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkingDirectory = "/.ZevolanWorkingDirectory";
constexpr int kFileNames = 12;
constexpr int kDirNames = 6;
// Folders deeper than this get no new entries: the tree stays small
// enough for renames and removals to meet what was created.
constexpr size_t kMaxDepth = 3;
// The share's files get times from here on, one second per version.
constexpr uint32_t kShareTimeBase = 1700000000;

constexpr size_t kSmallMax = 4096;
constexpr size_t kMediumMax = 256 * 1024;
constexpr size_t kLargeMax = 3 * 1024 * 1024;
constexpr size_t kAppendMax = 64 * 1024;

// Counts slashes, with the root as depth 0: "/d1" is 1 and "/d1/d2" is 2.
size_t Depth(const std::string& path) {
    size_t depth = 0;
    for (char c : path) depth += c == '/';
    return path == "/" ? 0 : depth;
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

bool Inside(const std::string& path, const std::string& dir) {
    // The trailing slash in the prefix keeps "/ab" from counting as inside "/a".
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A write cut off by a signal is retried; an error or a zero-byte write ends the loop with
        // false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

uint64_t TortureChecksum(const std::string& bytes) {
    // Each byte is XORed into the hash and the hash is then multiplied by a fixed constant, so the
    // result depends on each byte in order.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

TortureMutator::TortureMutator(SyncFixture& sync, uint64_t seed) : sync_(sync), random_(seed) {}

bool TortureMutator::IsWritten(const std::string& content) const {
    // Contents are matched by checksum and length together, not by their bytes.
    return written_.count({TortureChecksum(content), content.size()}) != 0;
}

void TortureMutator::Remember(const std::string& content) {
    written_.insert({TortureChecksum(content), content.size()});
}

std::string TortureMutator::Root(TortureSide side) const {
    return side == TortureSide::kShare ? sync_.server().root() + "/share" : sync_.watch();
}

TortureMutator::Entries TortureMutator::List(TortureSide side) const {
    Entries entries;
    // The root is listed first, so dirs is never empty and index 0 is the one folder that is never
    // removed or moved.
    entries.dirs.push_back("/");
    const std::string root = Root(side);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = "/" + it->path().lexically_relative(root).string();
        // The daemon's own: its working directory and its conflict copies.
        if (path == kWorkingDirectory || InFixtureConflictCopy(path)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) entries.dirs.push_back(path);
        else if (S_ISREG(st.st_mode)) entries.files.push_back(path);
    }
    return entries;
}

TortureMutator::Kind TortureMutator::PickKind() {
    // Weights: creation a little ahead of removal, so the tree grows.
    static const std::vector<std::pair<Kind, int>> kWeights = {
        {Kind::kCreate, 25}, {Kind::kAppend, 15}, {Kind::kRewrite, 15}, {Kind::kRename, 12},
        {Kind::kDelete, 12}, {Kind::kMkdir, 12},  {Kind::kRmdir, 9},
    };
    int total = 0;
    for (const auto& entry : kWeights) total += entry.second;
    // The weights sum to 100, so pick lies in 0..99; pick 30 passes creation's 25 and, reduced to
    // 5, falls within append's 15.
    int pick = std::uniform_int_distribution<int>(0, total - 1)(random_);
    for (const auto& entry : kWeights) {
        if (pick < entry.second) return entry.first;
        pick -= entry.second;
    }
    return Kind::kCreate;
}

std::string TortureMutator::NewName(const std::string& dir, bool directory) {
    const int count = directory ? kDirNames : kFileNames;
    const int n = std::uniform_int_distribution<int>(0, count - 1)(random_);
    // Names come from a small fixed set, so later changes can land on names already in use; odd
    // numbers get .txt and even ones .bin, e.g. n = 3 in "/d1" gives "/d1/f3.txt".
    return Join(dir, directory ? "d" + std::to_string(n) : "f" + std::to_string(n) + (n % 2 ? ".txt" : ".bin"));
}

size_t TortureMutator::PickSize() {
    const int band = std::uniform_int_distribution<int>(0, 99)(random_);
    // Of the 100 bands, 5 give an empty file, 50 up to 4 KiB, 35 up to 256 KiB and 10 up to 3 MiB.
    if (band < 5) return 0;
    if (band < 55) return std::uniform_int_distribution<size_t>(1, kSmallMax)(random_);
    if (band < 90) return std::uniform_int_distribution<size_t>(kSmallMax, kMediumMax)(random_);
    return std::uniform_int_distribution<size_t>(kMediumMax, kLargeMax)(random_);
}

std::string TortureMutator::RandomBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        const uint64_t word = random_();
        // Each random word fills eight bytes and the last copy is cut to what remains, so size 10
        // takes 8 bytes and then 2.
        memcpy(&bytes[at], &word, std::min(sizeof(word), size - at));
    }
    return bytes;
}

std::string TortureMutator::MakeContent(const std::string& path, size_t size) {
    // An empty file is a version too; it carries no header.
    if (size == 0) return std::string();
    // The version goes up with every non-empty content, so no two contents share a header; when
    // size is smaller than the header, the content is the header alone and runs longer than size.
    std::string content = "torture v" + std::to_string(++version_) + " " + path + "\n";
    content += RandomBytes(size > content.size() ? size - content.size() : 0);
    return content;
}

bool TortureMutator::ShareCommand(const std::vector<std::string>& args) {
    return sync_.server().Admin(args).exit_status == 0;
}

std::string TortureMutator::WriteFile(TortureSide side, const std::string& path, const std::string& content,
                                      bool append_only, size_t old_size) {
    // The content is recorded before the write, so even a refused write leaves it counted as a
    // known version.
    Remember(content);
    if (side == TortureSide::kShare) {
        const std::string local = sync_.server().scratch().Write("torture-put", content);
        const time_t mtime = static_cast<time_t>(kShareTimeBase + version_);
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, local.c_str(), times, 0);
        return ShareCommand({"put", path, local}) ? "" : "refused";
    }
    // In place, as an editor or a logger would: the daemon may read the
    // file while it is being written.
    const int flags = append_only ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
    UniqueFd fd(open(sync_.Local(path).c_str(), flags | O_CLOEXEC, 0644));
    if (!fd) return "refused";
    // For an append only the bytes past the old length are written, so the file grows in place
    // instead of being rewritten.
    return WriteAll(fd.get(), append_only ? content.substr(old_size) : content) ? "" : "refused";
}

std::string TortureMutator::Apply(TortureSide side, Kind kind, const Entries& entries) {
    const std::string root = Root(side);
    std::vector<std::string> shallow;
    for (const std::string& dir : entries.dirs) {
        // The root has depth 0, so shallow always holds at least "/" and there is always a folder
        // to pick.
        if (Depth(dir) < kMaxDepth) shallow.push_back(dir);
    }
    // A change that has nothing to work on becomes a creation.
    if ((kind == Kind::kAppend || kind == Kind::kRewrite || kind == Kind::kDelete) && entries.files.empty())
        kind = Kind::kCreate;
    // Fewer than two folders means only the root is listed, and the root is never removed.
    if (kind == Kind::kRmdir && entries.dirs.size() < 2) kind = Kind::kMkdir;
    // With the root counted, fewer than two entries means there is no file or folder to move.
    if (kind == Kind::kRename && entries.dirs.size() + entries.files.size() < 2) kind = Kind::kMkdir;

    switch (kind) {
        case Kind::kCreate: {
            const std::string path = NewName(Pick(shallow), false);
            const std::string failed = WriteFile(side, path, MakeContent(path, PickSize()), false, 0);
            return "create " + path + " " + failed;
        }
        case Kind::kRewrite: {
            const std::string path = Pick(entries.files);
            const std::string failed = WriteFile(side, path, MakeContent(path, PickSize()), false, 0);
            return "rewrite " + path + " " + failed;
        }
        case Kind::kAppend: {
            const std::string path = Pick(entries.files);
            const std::string old = ReadFileText(root + path);
            // An empty file has no header to extend, so it first gets a header-only content and is
            // then written whole instead of appended.
            std::string grown = old.empty() ? MakeContent(path, 1) : old;
            grown += RandomBytes(std::uniform_int_distribution<size_t>(1, kAppendMax)(random_));
            return "append " + path + " " + WriteFile(side, path, grown, !old.empty(), old.size());
        }
        case Kind::kRename: {
            std::vector<std::string> sources = entries.files;
            sources.insert(sources.end(), entries.dirs.begin() + 1, entries.dirs.end());
            const std::string from = Pick(sources);
            std::vector<std::string> targets;
            for (const std::string& dir : shallow) {
                // A folder cannot move into itself or below itself, so those targets are dropped;
                // "/" always stays because the root is never a source.
                if (!Inside(dir, from)) targets.push_back(dir);
            }
            // Whether the source is a folder decides the form of the new name, d<n> or f<n>.
            const bool directory = std::find(entries.dirs.begin(), entries.dirs.end(), from) != entries.dirs.end();
            const std::string to = NewName(Pick(targets), directory);
            bool done = false;
            if (side == TortureSide::kShare) done = ShareCommand({"mv", from, to});
            else done = rename((root + from).c_str(), (root + to).c_str()) == 0;
            return "rename " + from + " -> " + to + (done ? "" : " refused");
        }
        case Kind::kDelete: {
            const std::string path = Pick(entries.files);
            const bool done = side == TortureSide::kShare ? ShareCommand({"rm", path}) : unlink((root + path).c_str()) == 0;
            return "delete " + path + (done ? "" : " refused");
        }
        case Kind::kMkdir: {
            const std::string path = NewName(Pick(shallow), true);
            const bool done =
                side == TortureSide::kShare ? ShareCommand({"mkdir", path}) : mkdir((root + path).c_str(), 0755) == 0;
            return "mkdir " + path + (done ? "" : " refused");
        }
        case Kind::kRmdir: {
            // Index 0 is the root, so the folder is drawn from index 1 onwards.
            const std::string path = entries.dirs[std::uniform_int_distribution<size_t>(1, entries.dirs.size() - 1)(random_)];
            std::error_code error;
            // remove_all returns the number of entries removed, so 0 (nothing there, or an error)
            // counts as refused.
            const bool done = side == TortureSide::kShare ? ShareCommand({"rm", path}) : fs::remove_all(root + path, error) > 0;
            return "rmdir " + path + (done ? "" : " refused");
        }
    }
    return "nothing";
}

std::string TortureMutator::Step(TortureSide side) {
    const Entries entries = List(side);
    const Kind kind = PickKind();
    std::string what = Apply(side, kind, entries);
    while (!what.empty() && what.back() == ' ') what.pop_back();
    const std::string refused = " refused";
    // Anything ending in " refused" counts as a refused change and everything else as a made one.
    if (what.size() > refused.size() && what.compare(what.size() - refused.size(), refused.size(), refused) == 0)
        ++refused_;
    else ++changes_;
    return (side == TortureSide::kShare ? "share: " : "local: ") + what;
}
