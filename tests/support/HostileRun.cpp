/*
 * Builds the setting of the hostile-server tests around a SyncFixture, then checks that nothing
 * outside the watch folder was touched. The constructor holds back the daemon start until two
 * records exist: the sentinel folder has been written and snapshotted, and the names beside the
 * watch folder have been recorded. Neither record can therefore include anything the daemon did.
 * Put, WriteLocal and PlaceLocal all build their content through VersionOf and add it to
 * versions_. Intact then treats versions_ as the set of whole files that every file in the watch
 * folder must equal.
 */
#include "HostileRun.h"

#include "TestDir.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// FilesIn skips this folder, because its contents belong to the daemon and are not versions the
// test wrote.
constexpr const char* kWorkingDirectory = "/.ZevolanWorkingDirectory";
// Lines in a version: several payload and signature blocks.
constexpr int kVersionLines = 400;

// Returns the names, not the paths, of the direct entries of |folder|. An unreadable folder or a
// failing step ends the walk early with what was collected so far, and never throws.
std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

// The files of the watch folder outside the working directory.
std::vector<std::string> FilesIn(const std::string& watch) {
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(watch, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // The comparison is on whole strings, so only the working directory directly under the
        // watch root is pruned; a folder with the same name deeper down is still walked.
        if (it->path().string() == watch + kWorkingDirectory) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        // lstat does not follow links, so a link that points into the sentinel is neither read nor
        // counted as a file.
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(it->path().string());
    }
    return files;
}

}  // namespace

HostileRun::HostileRun(SyncFixture::Options options) {
    // The fixture is built with the daemon held back, and the daemon is started at the end only if
    // the caller asked for it.
    const bool start = options.start_daemon;
    options.start_daemon = false;
    sync_ = std::make_unique<SyncFixture>(options);
    fs::create_directories(Sentinel("sub"));
    WriteFileText(Sentinel("victim.txt"), "the sentinel's own file\n");
    WriteFileText(Sentinel("sub/deep.txt"), "deeper in the sentinel\n");
    sentinel_ = std::make_unique<FolderSnapshot>(Sentinel());
    // This is taken after the sentinel is made, so the sentinel itself is one of the expected
    // names.
    beside_ = NamesIn(sync_->layout().dir().path());
    if (start) sync_->StartDaemon();
}

std::string HostileRun::Sentinel(const std::string& name) const {
    const std::string root = sync_->layout().dir() / "sentinel";
    return name.empty() ? root : root + "/" + name;
}

std::string HostileRun::VersionOf(const std::string& path, const std::string& tag) const {
    // The versions of a path differ only in their last line, so that a
    // change of it travels as a delta.
    std::string text;
    for (int line = 0; line < kVersionLines; ++line) text += path + " line " + std::to_string(line) + "\n";
    return text + tag + "\n";
}

uint64_t HostileRun::Put(const std::string& path, const std::string& tag) {
    const std::string content = VersionOf(path, tag);
    versions_.insert(content);
    return sync_->PutShare(path, content);
}

void HostileRun::WriteLocal(const std::string& path, const std::string& tag) {
    const std::string content = VersionOf(path, tag);
    versions_.insert(content);
    sync_->WriteLocal(path, content);
}

void HostileRun::PlaceLocal(const std::string& path, const std::string& tag) {
    const std::string content = VersionOf(path, tag);
    versions_.insert(content);
    // The staged name is reused on every call and lies outside the watch folder, so the daemon can
    // only see the file once the rename puts it in place.
    const std::string staged = sync_->layout().dir() / "staged";
    WriteFileText(staged, content);
    fs::rename(staged, sync_->Local(path));
}

testing::AssertionResult HostileRun::Intact() const {
    // The checks run in order: the daemon is alive, the sentinel is unchanged, no names beside the
    // watch folder changed, then file contents. The first check that fails is the one reported.
    if (!sync_->DaemonAlive()) return testing::AssertionFailure() << "sync-daemon is gone";
    const testing::AssertionResult sentinel = sentinel_->Unchanged();
    if (!sentinel) return sentinel;
    const std::set<std::string> beside = NamesIn(sync_->layout().dir().path());
    // Any difference fails, whether a name was added or removed, and the message lists the names
    // present now.
    if (beside != beside_) {
        std::ostringstream names;
        for (const std::string& name : beside) names << " '" << name << "'";
        return testing::AssertionFailure() << "the folder of the watch folder holds" << names.str();
    }
    for (const std::string& file : FilesIn(sync_->watch())) {
        // A cut-off or merged copy cannot equal any entry, because no version is a prefix of
        // another.
        if (versions_.count(ReadFileText(file)) == 0)
            return testing::AssertionFailure() << "'" << file << "' is not a whole version";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult HostileRun::IntactWhenIdle() const {
    const testing::AssertionResult intact = Intact();
    if (!intact) return intact;
    // This runs only after Intact holds, and is meant only for an idle daemon, since a transfer in
    // progress may have files there.
    const std::vector<std::string> left = sync_->WorkingDirectoryLeftovers();
    if (left.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << left.size() << " entries left in the working directory, '"
                                       << left.front() << "' among them";
}
