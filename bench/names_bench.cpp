// New files with accented names in one folder, both ways, beside the same
// number of ASCII names in the same run (each run on fresh programs).
// Names are in composed form, as a user's files are on Linux; only such
// names can have a twin in another normal form, so a look for one that
// costs more with the folder's size shows as a ratio growing with the count.
//
//   download  the share holds the files; from the start of sync-daemon
//             until it stored the server's sync id (every file in place);
//   upload    the files are written into a live watch folder (with
//             fsevent-daemon); from the first write until the server's
//             request log shows the last one committed.
//
//   names_bench [file_count]
//               default 30000
#include "BenchDaemon.h"
#include "BenchLive.h"
#include "BenchSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultFileCount = 30000;
constexpr size_t kSmallFileSize = 512;
constexpr const char* kFolder = "/names";
// The same text in both runs, once with "e" and once with a composed
// "e" with acute accent (U+00E9).
constexpr const char* kAsciiStem = "resume-";
constexpr const char* kAccentedStem = "r\xc3\xa9sum\xc3\xa9-";
constexpr useconds_t kPollMicroseconds = 2000;
constexpr double kRunTimeoutSeconds = 3600;
constexpr int kRunTimeoutMs = 3600 * 1000;
constexpr double kRatioGoal = 1.5;

std::vector<std::string> NamePaths(const char* stem, uint64_t count) {
    std::vector<std::string> paths;
    paths.reserve(count);
    for (uint64_t index = 0; index < count; ++index) {
        paths.push_back(std::string(kFolder) + "/" + stem + std::to_string(index));
    }
    return paths;
}

bool WaitCommitted(CommitWatcher& commits, const std::vector<std::string>& paths, double deadline) {
    size_t first_missing = 0;
    while (first_missing < paths.size()) {
        commits.Poll();
        while (first_missing < paths.size() && commits.Committed(paths[first_missing])) ++first_missing;
        if (NowSeconds() > deadline) {
            fprintf(stderr, "%zu of %zu files committed in time\n", first_missing, paths.size());
            return false;
        }
        usleep(kPollMicroseconds);
    }
    return true;
}

// The share holds |paths|; |seconds| from the daemon's start until it
// stored the server's sync id.
bool TimeDownload(const BenchDir& dir, const std::string& name, const std::vector<std::string>& paths,
                  double& seconds) {
    BenchSourceTree tree{dir / (name + "-source"), paths, 0};
    mkdir(tree.root.c_str(), 0755);
    mkdir((tree.root + kFolder).c_str(), 0755);
    for (size_t index = 0; index < paths.size(); ++index) {
        if (!WriteSmall(tree.root + paths[index], index, kSmallFileSize)) return false;
        tree.bytes += kSmallFileSize;
    }
    BenchSyncPair pair(dir, name);
    if (!pair.FillShare(tree) || !pair.StartServer()) return false;
    const double start = NowSeconds();
    if (!pair.StartDaemon("idle_poll_ms=100\n") || !pair.WaitForSync(kRunTimeoutMs)) return false;
    seconds = NowSeconds() - start;
    pair.StopDaemon();
    printf("download, %s: %zu files in %.2f s (%.0f files/s)\n", name.c_str(), paths.size(), seconds,
           static_cast<double>(paths.size()) / seconds);
    return true;
}

// Writes |paths| into a fresh live folder; |seconds| from the first write
// until the last file is committed.
bool TimeNewFiles(const std::string& label, const std::vector<std::string>& paths, double& seconds) {
    LiveSetup live;
    if (!live.Start()) {
        fprintf(stderr, "cannot start the three programs\n");
        return false;
    }
    CommitWatcher commits(live.request_log);
    if (!WaitLive(live, commits, kSmallFileSize)) {
        fprintf(stderr, "the daemon never uploaded a first file\n");
        return false;
    }
    const double start = NowSeconds();
    mkdir((live.watch + kFolder).c_str(), 0755);
    for (size_t index = 0; index < paths.size(); ++index) {
        if (!WriteSmall(live.watch + paths[index], index, kSmallFileSize)) return false;
    }
    const double written = NowSeconds();
    if (!WaitCommitted(commits, paths, start + kRunTimeoutSeconds)) return false;
    seconds = NowSeconds() - start;
    live.Stop();
    printf("upload, %s: %zu files written in %.2f s, on the server after %.2f s (%.0f files/s); rescans in the log: %d\n",
           label.c_str(), paths.size(), written - start, seconds, static_cast<double>(paths.size()) / seconds,
           RescanLines(live.daemon_log));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = SizeArgument(argc, argv, 1, kDefaultFileCount);
    if (count == 0) {
        fprintf(stderr, "usage: names_bench [file_count]\n");
        return 2;
    }
    const std::vector<std::string> accented = NamePaths(kAccentedStem, count);
    const std::vector<std::string> ascii = NamePaths(kAsciiStem, count);
    double ours = 0, peer = 0;
    {
        BenchDir dir;
        if (!TimeDownload(dir, "accented", accented, ours) || !TimeDownload(dir, "ascii", ascii, peer)) return 1;
    }
    PrintFigure({"accented names: download into one folder, s", ours, peer, "s", "ASCII names, same count", false,
                 "<= 1.5x ASCII", ours <= kRatioGoal * peer});
    if (!TimeNewFiles("accented", accented, ours) || !TimeNewFiles("ascii", ascii, peer)) return 1;
    PrintFigure({"accented names: upload from one folder, s", ours, peer, "s", "ASCII names, same count", false,
                 "<= 1.5x ASCII", ours <= kRatioGoal * peer});
    return 0;
}
