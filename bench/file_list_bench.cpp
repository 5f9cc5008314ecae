// Builds a FileList of a real folder tree and one of the same entries from the
// event database, compares them the way a rescan does, and prints the time of
// each step and the memory per entry.
//
//   file_list_bench [entries] [existing-folder]
//
// Without a folder, a tree of `entries` (default 100000) files and folders is
// created in a temporary folder and removed afterwards.

#include "FileEventDB.h"
#include "FileList.h"
#include "FileOp.h"
#include "SqliteHandle.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

constexpr size_t kDefaultEntries = 100000;
constexpr int kFanOut = 10;          // subfolders per folder
constexpr int kFilesPerFolder = 80;  // files per leaf folder
constexpr int kSampleWrites = 200;   // setEventInfo calls timed one by one
constexpr const char* kWorkingDirectory = ".ZevolanWorkingDirectory";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void Report(const char* step, double seconds, size_t entries) {
    printf("  %-44s %9.3f s  %8.2f us/entry\n", step, seconds, entries ? seconds * 1e6 / entries : 0.0);
}

// --- the tree on disk --------------------------------------------------------------

class TreeMaker {
public:
    explicit TreeMaker(size_t target) : target_(target) {}

    size_t Make(const std::string& root) {
        MakeLevel(root, 0);
        return made_;
    }

private:
    void MakeLevel(const std::string& dir, int depth) {
        if (depth < 3) {
            for (int i = 0; i < kFanOut && made_ < target_; ++i) {
                char name[64];
                snprintf(name, sizeof(name), "%s folder %02d", depth % 2 ? "Project" : "Archive", i);
                const std::string sub = dir + "/" + name;
                if (mkdir(sub.c_str(), 0755) != 0) continue;
                ++made_;
                MakeLevel(sub, depth + 1);
            }
            return;
        }
        for (int i = 0; i < files_per_leaf() && made_ < target_; ++i) {
            char name[64];
            // Distinct names, as in a real folder: each costs its own storage.
            snprintf(name, sizeof(name), "document-%03zu-%04d.%s", leaf_, i, i % 3 ? "txt" : "pdf");
            const std::string file = dir + "/" + name;
            FILE* f = fopen(file.c_str(), "w");
            if (f == nullptr) continue;
            fputs("x", f);
            fclose(f);
            ++made_;
        }
        ++leaf_;
    }
    int files_per_leaf() const {
        const size_t leaves = size_t(kFanOut) * kFanOut * kFanOut;
        const size_t per_leaf = target_ / leaves + 1;
        return per_leaf > size_t(kFilesPerFolder) ? static_cast<int>(per_leaf) : kFilesPerFolder;
    }

    size_t target_;
    size_t made_ = 0;
    size_t leaf_ = 0;
};

// --- the two ways of filling a list, as a rescan does --------------------------------

// Reads every directory with times and sizes, and hands each entry on.
using EntrySink = std::function<int(int index, const DIR_ENTRY& entry)>;

size_t ScanTree(const std::string& dir, int index, const EntrySink& sink) {
    DIR_HANDLE handle;
    if (FSOpenDir(dir, DIR_FLAG_STAT, handle) != 0) return 0;
    size_t count = 0;
    DIR_ENTRY entry;
    while (FSReadDir(handle, entry) == 1) {
        if (entry.name == "." || entry.name == "..") continue;
        if (index == 0 && entry.name == kWorkingDirectory) continue;
        std::string nfc;
        if (SyncUTF8ToNFC(entry.name, nfc) == 0) entry.name = nfc;
        if (entry.type == FILE_KIND_REGULAR) {
            sink(index, entry);
            ++count;
        } else if (entry.type == FILE_KIND_DIRECTORY) {
            const int child = sink(index, entry);
            ++count;
            if (child >= 0) count += ScanTree(dir + "/" + entry.name, child, sink);
        }
    }
    FSCloseDir(handle);
    return count;
}

size_t BuildDiskList(const std::string& root, FileList& list) {
    return ScanTree(root, 0, [&list](int index, const DIR_ENTRY& e) {
        if (e.type == FILE_KIND_DIRECTORY) return list.AddDirectory(index, e.name, e.mtime);
        return list.AddFile(index, e.name, e.mtime, e.size);
    });
}

// Runs the rescan's query and reads every column, without building a list.
size_t StepDatabaseOnly(const std::string& db_path) {
    sqlite3* raw = nullptr;
    sqlite3_open(db_path.c_str(), &raw);
    SqliteDb db(raw);
    sqlite3_stmt* raw_stmt = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE isExist = 1;",
                       -1, &raw_stmt, nullptr);
    SqliteStmt stmt(raw_stmt);
    size_t rows = 0;
    size_t bytes = 0;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        bytes += sqlite3_column_int(stmt.get(), 0) + sqlite3_column_int64(stmt.get(), 1) +
                 sqlite3_column_int64(stmt.get(), 2) + sqlite3_column_bytes(stmt.get(), 3);
        sqlite3_column_text(stmt.get(), 3);
        ++rows;
    }
    return bytes > 0 ? rows : 0;
}

// Fills the event database with the entries of a list, in one transaction.
size_t PopulateDatabase(const std::string& db_path, const FileList& list) {
    sqlite3* raw = nullptr;
    sqlite3_open(db_path.c_str(), &raw);
    SqliteDb db(raw);
    sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* raw_stmt = nullptr;
    sqlite3_prepare_v2(db.get(),
                       "INSERT INTO eventinfo (fileType, isExist, syncID, pDirID, fileSize, fileModTime, "
                       "fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, windowsHash, "
                       "linuxHash, zevoHash) VALUES (?, 1, ?, 0, ?, ?, '0123456789abcdef0123456789abcdef', '', ?, "
                       "'', '', '', '', '', '', '')",
                       -1, &raw_stmt, nullptr);
    SqliteStmt stmt(raw_stmt);
    size_t rows = 0;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        sqlite3_bind_int(stmt.get(), 1, it->isDirectory ? 1 : 0);
        sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(rows + 1));
        sqlite3_bind_int64(stmt.get(), 3, static_cast<sqlite3_int64>(it->size));
        sqlite3_bind_int64(stmt.get(), 4, it->mtime);
        sqlite3_bind_text(stmt.get(), 5, it->path.c_str() + 1, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt.get()) == SQLITE_DONE) ++rows;
        sqlite3_reset(stmt.get());
    }
    sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
    return rows;
}

size_t WalkList(const FileList& list) {
    size_t items = 0;
    size_t bytes = 0;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        bytes += it->path.size();
        ++items;
    }
    return bytes > 0 ? items : 0;
}

struct CompareCounts {
    size_t same = 0;
    size_t modified = 0;
    size_t disk_only = 0;
    size_t db_only = 0;
};

// The rescan's merge of two walks from the greatest path down.
CompareCounts CompareLists(const FileList& disk, const FileList& db) {
    CompareCounts counts;
    auto d = disk.rbegin();
    auto b = db.rbegin();
    while (d != disk.rend() || b != db.rend()) {
        if (d == disk.rend()) {
            ++counts.db_only;
            ++b;
            continue;
        }
        if (b == db.rend()) {
            ++counts.disk_only;
            ++d;
            continue;
        }
        const int order = FileList::ComparePath(d->path, b->path);
        if (order > 0) {
            ++counts.disk_only;
            ++d;
        } else if (order < 0) {
            ++counts.db_only;
            ++b;
        } else {
            const bool differs = !d->isDirectory && (d->mtime != b->mtime || d->size != b->size);
            ++(differs ? counts.modified : counts.same);
            ++d;
            ++b;
        }
    }
    return counts;
}

double TimeSampleWrites(const FileList& list) {
    int written = 0;
    const auto start = Clock::now();
    for (auto it = list.rbegin(); it != list.rend() && written < kSampleWrites; ++it) {
        if (it->isDirectory) continue;
        ClientFileEventInfo info;
        info.path = it->path;
        info.isExist = 1;
        info.syncID = 1000000 + written;
        info.fileSize = it->size;
        info.fileModTime = it->mtime;
        info.fileCheckSum = "0123456789abcdef0123456789abcdef";
        FileEventDB::setEventInfo(info);
        ++written;
    }
    return written > 0 ? Seconds(start) / written : 0;
}

// Heap bytes per entry of each part, in a separate pass so the timed steps
// above run exactly as a rescan does: the names first (interned alone), then
// each list on the shared buffer, whose names are then already stored.
void MeasureMemory(const std::string& tree) {
    const size_t heap_start = HeapInUse();
    StringBuffer buffer;
    ScanTree(tree, 0, [&buffer](int, const DIR_ENTRY& e) {
        buffer.Intern(e.name);
        return e.type == FILE_KIND_DIRECTORY ? 0 : -1;
    });
    const size_t heap_names = HeapInUse();
    FileList disk(buffer);
    const size_t entries = BuildDiskList(tree, disk);
    const size_t heap_disk = HeapInUse();
    FileList db(buffer);
    FileEventDB::getFileList(db, "/");
    const size_t heap_db = HeapInUse();

    auto per_entry = [entries](size_t bytes) { return entries ? double(bytes) / entries : 0.0; };
    printf("memory (heap in use, %zu entries):\n", entries);
    printf("  interned names: %zu distinct, %zu bytes of text in %d chunks of %zu bytes in all\n", buffer.Count(),
           buffer.BytesUsed(), buffer.ChunksInUse(), buffer.BytesAllocated());
    printf("  names (chunks + ordered set), per entry:   %8.1f bytes\n", per_entry(heap_names - heap_start));
    printf("  disk list nodes, per entry:                %8.1f bytes\n", per_entry(heap_disk - heap_names));
    printf("  database list nodes, per entry:            %8.1f bytes\n", per_entry(heap_db - heap_disk));
    printf("  both lists with their names, per entry:    %8.1f bytes\n", per_entry(heap_db - heap_start));
}

}  // namespace

int main(int argc, char** argv) {
    const size_t target = argc > 1 ? strtoul(argv[1], nullptr, 10) : kDefaultEntries;
    char work_template[] = "/tmp/file_list_bench.XXXXXX";
    const char* work = mkdtemp(work_template);
    if (work == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work_dir = work;
    const std::string tree = argc > 2 ? std::string(argv[2]) : work_dir + "/tree";
    const std::string db_path = work_dir + "/event-db.sqlite";

    printf("file list benchmark\n");
    auto start = Clock::now();
    if (argc <= 2) {
        mkdir(tree.c_str(), 0755);
        const size_t made = TreeMaker(target).Make(tree);
        printf("setup: created %zu entries under %s in %.3f s\n", made, tree.c_str(), Seconds(start));
    }

    // Setup: the database rows mirror the tree.
    FileEventDB::initialize(db_path);
    size_t rows = 0;
    {
        StringBuffer buffer;
        FileList list(buffer);
        BuildDiskList(tree, list);
        start = Clock::now();
        rows = PopulateDatabase(db_path, list);
        printf("setup: %zu event-database rows in %.3f s (one transaction)\n", rows, Seconds(start));
        printf("setup: setEventInfo, one committed row each: %.3f ms per call (%d calls)\n",
               TimeSampleWrites(list) * 1e3, kSampleWrites);
    }

    printf("steps:\n");
    start = Clock::now();
    const size_t scanned = ScanTree(tree, 0, [](int, const DIR_ENTRY& e) { return e.type == 2 ? 0 : -1; });
    const double scan_only = Seconds(start);
    Report("disk: read folders and stat entries only", scan_only, scanned);

    start = Clock::now();
    const size_t queried = StepDatabaseOnly(db_path);
    const double query_only = Seconds(start);
    Report("database: run the query and read rows only", query_only, queried);

    {
        StringBuffer buffer;
        FileList disk(buffer);
        start = Clock::now();
        const size_t disk_entries = BuildDiskList(tree, disk);
        const double disk_build = Seconds(start);
        Report("disk list: scan + AddFile/AddDirectory", disk_build, disk_entries);
        Report("  of which interning + insertion (difference)", disk_build - scan_only, disk_entries);

        FileList db(buffer);
        start = Clock::now();
        FileEventDB::getFileList(db, "/");
        const double db_build = Seconds(start);
        Report("database list: getFileList", db_build, rows);
        Report("  of which interning + insertion (difference)", db_build - query_only, rows);

        start = Clock::now();
        const size_t walked_disk = WalkList(disk);
        Report("walk disk list", Seconds(start), walked_disk);
        start = Clock::now();
        const size_t walked_db = WalkList(db);
        Report("walk database list", Seconds(start), walked_db);

        start = Clock::now();
        const CompareCounts counts = CompareLists(disk, db);
        Report("compare both walks (merge with ComparePath)", Seconds(start), walked_disk);
        printf("  compare result: %zu same, %zu modified, %zu disk only, %zu database only\n", counts.same,
               counts.modified, counts.disk_only, counts.db_only);
    }
    MeasureMemory(tree);

    FileEventDB::destroy();
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
    return 0;
}
