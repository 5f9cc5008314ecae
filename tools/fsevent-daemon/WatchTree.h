// The inotify instance and the directories it watches: one watch per
// directory, each known by its current absolute path. Paths follow the
// directories when they are renamed, so an event inside a renamed
// directory carries its new path.
#pragma once

#include "FsChange.h"
#include "UniqueFd.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class WatchTree {
public:
    // 0: only the kernel's limit applies.
    explicit WatchTree(size_t max_watches);

    // False when inotify cannot be had.
    bool Open();
    int fd() const { return fd_.get(); }

    // Watches `dir` and every directory below it. With `report`, each entry
    // found goes to `out` as a creation (the entries made before their
    // directory was watched). A directory that cannot be watched is logged
    // and goes to `out` as a dropped-events record for it.
    void AddTree(const std::string& dir, bool report, std::vector<FsChange>& out);
    // The path of a watch; nullptr when it is not known.
    const std::string* PathOf(int wd) const;
    bool IsWatched(const std::string& dir) const { return by_path_.count(dir) != 0; }
    // The kernel removed the watch (its directory went away).
    void Forget(int wd);
    // `from` was renamed to `to`: it and everything below take the new path.
    void Remap(const std::string& from, const std::string& to);
    // Stops watching `dir` and everything below it.
    void RemoveTree(const std::string& dir);
    // Stops watching what lies in none of `roots`.
    void Prune(const std::vector<std::string>& roots);
    size_t size() const { return by_wd_.size(); }

private:
    // The watch of `dir`, or -1 with errno set.
    int Watch(const std::string& dir);
    void Record(int wd, const std::string& dir);
    void Unwatch(std::map<std::string, int>::iterator entry);
    void ScanEntries(const std::string& dir, bool report, std::vector<std::string>& subdirs,
                     std::vector<FsChange>& out);
    // The watched paths `dir` and below, as entries of by_path_.
    std::vector<std::map<std::string, int>::iterator> Subtree(const std::string& dir);

    const size_t max_watches_;
    UniqueFd fd_;
    std::unordered_map<int, std::string> by_wd_;
    // Ordered so that a directory and everything below it are one range.
    std::map<std::string, int> by_path_;
};
