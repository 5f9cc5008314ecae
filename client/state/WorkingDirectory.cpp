#include "WorkingDirectory.h"

#include "AtomicFile.h"
#include "ConfinedDir.h"
#include "DiskFaults.h"
#include "FileOp.h"
#include "Logger.h"
#include "SyncPath.h"
#include "SystemError.h"
#include "UniqueDir.h"
#include "UniqueFd.h"
#include "WatchFolderGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "working-directory"

namespace {

constexpr mode_t kWorkingDirectoryMode = 0700;
constexpr mode_t kNoteMode = 0600;
// Names tried beside a noted tree's path when that path is taken again.
constexpr int kMaxPutBackNames = 100;

int MakePrivateDirectory(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        LOG_WARNING("'%s' is not a directory; replacing it with the working directory\n", path.c_str());
        if (unlink(path.c_str()) != 0) {
            LOG_ERROR("cannot remove '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
            return -1;
        }
    }
    if (DiskMkdirAt(AT_FDCWD, path.c_str(), kWorkingDirectoryMode) != 0 && errno != EEXIST) {
        LOG_ERROR("cannot make the working directory '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    // Through a descriptor of the directory itself: a link put in its place
    // never has its target's mode changed.
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fchmod(dir.get(), kWorkingDirectoryMode) != 0) {
        LOG_ERROR("cannot make the working directory '%s' private: %s\n", path.c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

std::vector<std::string> LeftoversIn(const std::string& path) {
    std::vector<std::string> names;
    UniqueDir dir(opendir(path.c_str()));
    if (!dir) return names;
    while (const struct dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == kFolderMarkerName || name == kFolderLockName) continue;
        names.push_back(name);
    }
    return names;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string WithoutNoteSuffix(const std::string& name) {
    if (!EndsWith(name, kMovedTreeNoteSuffix)) return name;
    return name.substr(0, name.size() - std::strlen(kMovedTreeNoteSuffix));
}

// The path a note holds; false when it cannot be read or names no path
// a tree may go back to.
bool ReadNote(const std::string& note, std::string& path) {
    std::ifstream in(note, std::ios::binary);
    if (!in) return false;
    path.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !path.empty() && IsSafeSyncPath(path) && !IsInWorkingDirectory(path);
}

// |path|, else "|path| (recovered)", "|path| (recovered 2)", ...
std::string PutBackName(const std::string& path, int attempt) {
    if (attempt == 0) return path;
    if (attempt == 1) return path + " (recovered)";
    return path + " (recovered " + std::to_string(attempt) + ")";
}

// The folder that is to hold |path|'s last component, made as needed, never
// reached through a link; |name| is that component.
UniqueFd OpenPutBackParent(const std::string& watch_folder, const std::string& path, std::string& name) {
    UniqueFd dir = OpenConfinedDir(watch_folder);
    size_t start = 1;
    for (size_t slash = path.find('/', start); dir && slash != std::string::npos; slash = path.find('/', start)) {
        dir = StepInto(dir.get(), path.substr(start, slash - start), true);
        start = slash + 1;
    }
    name = path.substr(start);
    return dir;
}

// Moves |tree| back into the watch folder at its noted |path|, or beside it
// when the name is taken. False when it stays where it is. Plain confined
// calls: this runs while the watch folder is being claimed.
bool PutBack(const std::string& watch_folder, const std::string& tree, const std::string& path) {
    for (int attempt = 0; attempt < kMaxPutBackNames; ++attempt) {
        const std::string target = PutBackName(path, attempt);
        std::string name;
        const UniqueFd parent = OpenPutBackParent(watch_folder, target, name);
        if (!parent) return false;
        if (RenameNoReplaceAt(AT_FDCWD, tree.c_str(), parent.get(), name.c_str()) == 0) {
            LOG_WARNING("'%s' was being removed when an earlier run ended; it is back at '%s'\n", path.c_str(),
                        target.c_str());
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Puts back every noted tree that is still in |working|; the names of
// those that could not be put back, which stay with their notes.
std::set<std::string> PutBackNotedTrees(const std::string& watch_folder, const std::string& working) {
    std::set<std::string> kept;
    for (const std::string& name : LeftoversIn(working)) {
        if (!EndsWith(name, kMovedTreeNoteSuffix)) continue;
        const std::string tree_name = WithoutNoteSuffix(name);
        const std::string tree = working + "/" + tree_name;
        struct stat st;
        if (lstat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // done with: the note goes
        std::string path;
        if (!ReadNote(working + "/" + name, path)) {
            LOG_ERROR("the note beside '%s' cannot be read; the folder is kept there\n", tree.c_str());
            kept.insert(tree_name);
        } else if (!PutBack(watch_folder, tree, path)) {
            LOG_ERROR("'%s' could not be put back; it is kept at '%s'\n", path.c_str(), tree.c_str());
            kept.insert(tree_name);
        }
    }
    return kept;
}

}  // namespace

int NoteMovedTree(const std::string& moved, const std::string& path) {
    if (WriteFileAtomic(moved + kMovedTreeNoteSuffix, path, kNoteMode) == 0) return 0;
    LOG_ERROR("cannot write the note for '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
    return -1;
}

void ForgetMovedTree(const std::string& moved) {
    const std::string note = moved + kMovedTreeNoteSuffix;
    if (unlink(note.c_str()) != 0 && errno != ENOENT) {
        LOG_WARNING("cannot remove '%s': %s\n", note.c_str(), SystemErrorText(errno).c_str());
    }
}

int PrepareWorkingDirectory(const std::string& watch_folder) {
    const std::string path = watch_folder + kWorkingDirectoryName;
    if (MakePrivateDirectory(path) != 0) return -1;
    // Before anything is emptied away: a user's changes may be in them.
    const std::set<std::string> kept = PutBackNotedTrees(watch_folder, path);
    for (const std::string& name : LeftoversIn(path)) {
        if (kept.count(WithoutNoteSuffix(name)) != 0) continue;
        const std::string leftover = path + "/" + name;
        LOG_WARNING("removing '%s', left in the working directory by an earlier run\n", leftover.c_str());
        if (FSRemove(leftover) != 0) LOG_ERROR("cannot remove '%s'\n", leftover.c_str());
    }
    return 0;
}

int MakeWorkingDirectory(const std::string& watch_folder) {
    return MakePrivateDirectory(watch_folder + kWorkingDirectoryName);
}

int EnsureWorkingDirectory(const std::string& watch_folder) {
    const std::string path = watch_folder + kWorkingDirectoryName;
    struct stat st;
    const bool missing = lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    // Every transfer asks: one look is enough while it stands as made.
    if (!missing && (st.st_mode & 07777) == kWorkingDirectoryMode && st.st_uid == geteuid()) return 0;
    if (missing) LOG_NOTE("the working directory '%s' went missing; making it again\n", path.c_str());
    // An existing one left open by an older version is made private too.
    if (MakePrivateDirectory(path) != 0) return -1;
    // The marker and the lock went with it.
    if (missing) WatchFolderGuard::Instance().MarkAgain();
    return 0;
}

bool IsInWorkingDirectory(const std::string& path) {
    const size_t length = std::char_traits<char>::length(kWorkingDirectoryName);
    return path.compare(0, length, kWorkingDirectoryName) == 0 && (path.size() == length || path[length] == '/');
}
