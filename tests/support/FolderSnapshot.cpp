/*
 * Takes a snapshot of a folder tree at construction and compares a fresh one in Unchanged. Read
 * lists the root and every entry below it, lstats each without following links, and keys entries
 * by path relative to the root, so the root itself has the empty key. Unchanged reports entries
 * gone, changed or new in one gtest assertion failure.
 */
#include "FolderSnapshot.h"

#include "TestDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNanosPerSecond = 1000000000;

std::string LinkTarget(const std::string& path) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    // A link whose target can't be read records a fixed marker, so it is still compared.
    return error ? std::string("<unreadable link>") : target.string();
}

}  // namespace

// Size is not compared on its own; for files the full content in data covers it.
bool FolderSnapshot::Entry::operator==(const Entry& other) const {
    return mode == other.mode && uid == other.uid && gid == other.gid && mtime_ns == other.mtime_ns &&
           data == other.data;
}

FolderSnapshot::FolderSnapshot(std::string root) : root_(std::move(root)), entries_(Read(root_)) {}

std::map<std::string, FolderSnapshot::Entry> FolderSnapshot::Read(const std::string& root) {
    std::map<std::string, Entry> entries;
    // The root itself too: its mode and time show entries made or removed.
    std::vector<std::string> paths = {root};
    std::error_code error;
    // An iteration error ends the listing early, keeping the paths gathered so far.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        paths.push_back(it->path().string());
    }
    for (const std::string& path : paths) {
        struct stat st;
        // An entry removed between listing and lstat is skipped.
        if (lstat(path.c_str(), &st) != 0) continue;
        Entry entry;
        entry.mode = st.st_mode;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        // Seconds and nanoseconds combined: 2 s and 5 ns give 2000000005.
        entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) entry.data = ReadFileText(path);
        if (S_ISLNK(st.st_mode)) entry.data = LinkTarget(path);
        // Cuts the root prefix: <root>/a/b becomes /a/b.
        entries[path.substr(root.size())] = std::move(entry);
    }
    return entries;
}

testing::AssertionResult FolderSnapshot::Unchanged() const {
    const std::map<std::string, Entry> now = Read(root_);
    std::ostringstream differences;
    for (const auto& entry : entries_) {
        const auto other = now.find(entry.first);
        if (other == now.end()) {
            differences << "  gone: '" << entry.first << "'\n";
        } else if (!(other->second == entry.second)) {
            differences << "  changed: '" << entry.first << "'\n";
        }
    }
    // The second pass finds paths present only in the new listing.
    for (const auto& entry : now) {
        if (entries_.count(entry.first) == 0) differences << "  new: '" << entry.first << "'\n";
    }
    if (differences.str().empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "'" << root_ << "' was touched:\n" << differences.str();
}
