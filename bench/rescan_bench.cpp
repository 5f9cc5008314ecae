// A no-change rescan of a whole folder, timed against `find` listing the
// same tree with each entry's time and size, in the same run; and the memory
// both file lists of that rescan hold with their interned names.
//
//   rescan_bench [entries] [rounds]
//
// A tree of `entries` (default 100000) files and folders is created in a
// temporary folder with an event database that records it as synced. Each
// round runs `find` once and the rescan once (after one warm-up of each);
// the best time of each is compared.

#include "BenchSupport.h"
#include "BenchTree.h"
#include "Expander.h"
#include "FileEventDB.h"
#include "FileStatusStore.h"
#include "RecordedFileList.h"
#include "SFSysInfo.h"
#include "TaskFactory.h"
#include "TaskManager.h"
#include "UiReporter.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t kDefaultEntries = 100000;
constexpr int kDefaultRounds = 3;
constexpr double kTimeGoalRatio = 2.0;      // the rescan within 2x of find
constexpr double kMemoryGoalBytes = 120.0;  // both lists with names, per entry

// The manager's ports with nothing behind them: a no-change rescan queues
// nothing, and whatever it does queue is counted.
class CountingStore : public FileStatusStore {
public:
    int SetSyncStatus(const std::string&, bool, int) override {
        ++writes;
        return 0;
    }
    int RemoveSyncStatus(const std::string&) override {
        ++writes;
        return 0;
    }
    std::atomic<int> writes{0};
};

class QuietUi : public UiReporter {
public:
    int WriteEvent(int) override { return 0; }
    int WriteFileEvent(const Event&) override { return 0; }
    int WriteFileProblem(const std::string&, int) override { return 0; }
    int WriteFileSetAside(const std::string&, int) override { return 0; }
    int WriteConflictCopy(const std::string&, const std::string&) override { return 0; }
};

class NoTasks : public TaskFactory {
public:
    std::unique_ptr<Task> MakeExpander(TaskManager&) override { return nullptr; }
    std::unique_ptr<ServerTask> MakeSyncer(TaskManager&, int) override { return nullptr; }
    std::unique_ptr<ServerTask> MakeWorker(TaskManager&, TaskContext&, int) override { return nullptr; }
};

// Heap in use, counting the large blocks malloc takes with mmap.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

Event WholeFolderRescan() {
    return Event::RescanRequest("/");
}

double TimeFind(const std::string& tree) {
    const double start = NowSeconds();
    if (RunProgram({"find", tree, "-printf", "%T@ %s %p\\n"}, "/dev/null") != 0) {
        fprintf(stderr, "find failed\n");
        exit(1);
    }
    return NowSeconds() - start;
}

double TimeRescan(Expander& expander) {
    const double start = NowSeconds();
    expander.ExpandEvent(WholeFolderRescan());
    return NowSeconds() - start;
}

// Both lists as the rescan builds them, measured on the heap.
double BytesPerEntry(Expander& expander, const std::string& tree, size_t entries) {
    const size_t before = HeapInUse();
    double per_entry = 0;
    {
        StringBuffer buffer;
        FileList db(buffer);
        FileList disk(buffer);
        LoadRecordedFileList(FileEventDB::Process(), db, "/");
        DirReader root;
        RescanScope scope;
        if (root.OpenPath(tree) != 0 || expander.BuildLocalFileList(root, "", 0, disk, scope) != 0) {
            fprintf(stderr, "cannot list %s\n", tree.c_str());
            exit(1);
        }
        per_entry = entries ? double(HeapInUse() - before) / entries : 0.0;
    }
    return per_entry;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t target = argc > 1 ? strtoul(argv[1], nullptr, 10) : kDefaultEntries;
    const int rounds = argc > 2 ? atoi(argv[2]) : kDefaultRounds;
    BenchDir work;
    const std::string tree = work / "tree";
    const std::string db_dir = work / "db";
    mkdir(tree.c_str(), 0755);
    mkdir(db_dir.c_str(), 0755);

    double start = NowSeconds();
    const size_t made = MakeBenchTree(tree, target);
    const std::string db_path = db_dir + "/event-db.sqlite";
    FileEventDB::initialize(db_path);
    const std::string conf = work / "client.conf";
    FILE* conf_file = fopen(conf.c_str(), "w");
    fprintf(conf_file, "watch=\"%s\"\ndb_loc=\"%s\"\n", tree.c_str(), db_dir.c_str());
    fclose(conf_file);
    SFSysInfo config(conf);
    QuietUi ui;
    CountingStore store;
    NoTasks tasks;
    TaskManager manager(0, SFSysInfo::kDefaultProtoVersion, TaskManager::Ports{config, ui, store, tasks});
    Expander expander(&manager, tree);
    {
        StringBuffer buffer;
        FileList list(buffer);
        DirReader root;
        RescanScope scope;
        root.OpenPath(tree);
        expander.BuildLocalFileList(root, "", 0, list, scope);
        FillEventDatabase(db_path, list);
    }
    printf("rescan benchmark: %zu entries, set up in %.1f s\n", made, NowSeconds() - start);

    TimeFind(tree);  // warm-up: both read the same cached tree
    TimeRescan(expander);
    double best_find = 1e9;
    double best_rescan = 1e9;
    for (int round = 0; round < rounds; ++round) {
        best_find = std::min(best_find, TimeFind(tree));
        best_rescan = std::min(best_rescan, TimeRescan(expander));
    }
    if (store.writes != 0) printf("  note: the rescan queued %d events on an unchanged tree\n", store.writes.load());

    const double per_entry = BytesPerEntry(expander, tree, made);
    const double ratio = best_rescan / best_find;
    PrintFigure({"rescan: no change, whole folder", best_rescan, best_find, "s", "find -printf '%T@ %s %p'", false,
                 "<= 2x find", ratio <= kTimeGoalRatio});
    PrintFigure({"rescan: both file lists with names, per entry", per_entry, 0, "B", "", false, "<= 120 B",
                 per_entry <= kMemoryGoalBytes});
    FileEventDB::destroy();
    return 0;
}
