// Builds a FileList of a real folder tree and one of the same entries from the
// event database, compares them the way a rescan does, and prints the time of
// each step and the memory per entry.
//
//   file_list_bench [entries] [existing-folder]
//
// Without a folder, a tree of `entries` (default 100000) files and folders is
// created in a temporary folder and removed afterwards.

#include "BenchSupport.h"
#include "BenchTree.h"
#include "FileEventDB.h"
#include "FileList.h"
#include "RecordedFileList.h"
#include "DirReader.h"
#include "LocalName.h"
#include "SqliteHandle.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace {

// Number of files and folders the generated tree gets when no count is given on the command line.
constexpr size_t kDefaultEntries = 100000;
// At most this many files get a setEventInfo call each; folders are skipped and not counted.
constexpr int kSampleWrites = 200;   // setEventInfo calls timed one by one
// This name is skipped only directly under the scanned root (index 0). At deeper levels an entry
// with this name is listed like any other.
constexpr const char* kWorkingDirectory = ".ZevolanWorkingDirectory";
// Both lists of a rescan with their interned names, per entry.
constexpr double kMemoryGoalBytes = 120.0;

using Clock = std::chrono::steady_clock;

// Returns the elapsed time in seconds as a double, so steps far under a second still show their
// fraction.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Heap in use, counting the large blocks malloc takes with mmap.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void Report(const char* step, double seconds, size_t entries) {
    // Prints the microseconds per entry as seconds * 1e6 / entries, so 0.5 s over 100000 entries
    // prints 5.00 us/entry. A step with zero entries prints 0 instead of dividing by zero.
    printf("  %-44s %9.3f s  %8.2f us/entry\n", step, seconds, entries ? seconds * 1e6 / entries : 0.0);
}

// --- the two ways of filling a list, as a rescan does --------------------------------

// Reads every directory with times and sizes, as the rescan's listing does
// (relative to each directory, names checked), and hands each entry on.
using EntrySink = std::function<int(int index, const DirReader::Entry& entry)>;

// Recurses depth first and returns how many entries were handed to the sink, counting those in
// subfolders. Entries of any kind other than regular file or directory are skipped and not
// counted. For a folder, the sink's result is the index its children are passed with; a negative
// result means the folder is counted but its contents are never read.
size_t ScanDirectory(DirReader& dir, int index, const EntrySink& sink) {
    size_t count = 0;
    DirReader::Entry entry;
    // The loop ends on any result of Next other than 1.
    while (dir.Next(entry) == 1) {
        if (index == 0 && strcmp(entry.name, kWorkingDirectory) == 0) continue;
        // A name rejected by CheckLocalName is dropped together with everything under it.
        if (CheckLocalName(entry.name) != LOCAL_NAME_OK) continue;
        if (entry.type == FILE_KIND_REGULAR) {
            sink(index, entry);
            ++count;
        } else if (entry.type == FILE_KIND_DIRECTORY) {
            const int child = sink(index, entry);
            ++count;
            DirReader sub;
            // Each subfolder is opened relative to its parent's reader. One reader stays open per
            // level of depth while the recursion runs. If the open fails, the folder's contents
            // are silently left out of the count.
            if (child >= 0 && sub.OpenChild(dir, entry.name) == 0) count += ScanDirectory(sub, child, sink);
        }
    }
    return count;
}

// Returns 0 without calling the sink if the root cannot be opened. This happens both for a missing
// folder and for one that is not readable.
size_t ScanTree(const std::string& root, int index, const EntrySink& sink) {
    DirReader dir;
    if (dir.OpenPath(root) != 0) return 0;
    return ScanDirectory(dir, index, sink);
}

size_t BuildDiskList(const std::string& root, FileList& list) {
    // Each folder's list index is passed back as the index for its children. The result of AddFile
    // is returned too, but it is not used because files have no children.
    return ScanTree(root, 0, [&list](int index, const DirReader::Entry& e) {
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
        // Summing the columns gives the loop a result that depends on every value it reads.
        bytes += sqlite3_column_int(stmt.get(), 0) + sqlite3_column_int64(stmt.get(), 1) +
                 sqlite3_column_int64(stmt.get(), 2) + sqlite3_column_bytes(stmt.get(), 3);
        // The path text is fetched as well, as building a list would do, but its pointer is
        // discarded.
        sqlite3_column_text(stmt.get(), 3);
        ++rows;
    }
    // An empty result, or rows whose sum is zero, yield 0 rows.
    return bytes > 0 ? rows : 0;
}

size_t WalkList(const FileList& list) {
    size_t items = 0;
    size_t bytes = 0;
    // Walks from the greatest path down, in the same order that CompareLists uses.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        bytes += it->path.size();
        ++items;
    }
    return bytes > 0 ? items : 0;
}

// Tallies from one merge. A path found in both lists is counted once, as either same or modified.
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
        // Both walks run in descending ComparePath order, so the greater of the two current paths
        // cannot appear in the other list any more. Example: disk c, b against database c, a gives
        // c same, then b disk only, then a database only.
        const int order = FileList::ComparePath(d->path, b->path);
        if (order > 0) {
            ++counts.disk_only;
            ++d;
        } else if (order < 0) {
            ++counts.db_only;
            ++b;
        } else {
            // Folders found in both lists always count as same. A file counts as modified if
            // either its mtime or its size differs.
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
        // Each call gets its own syncID, counting up from 1000000. The 200 sample writes use the
        // values 1000000 to 1000199.
        info.syncID = 1000000 + written;
        info.fileSize = it->size;
        info.fileModTime = it->mtime;
        info.fileCheckSum = "0123456789abcdef0123456789abcdef";
        FileEventDB::setEventInfo(info);
        ++written;
    }
    // Returns the mean seconds per call. A list holding no files returns 0.
    return written > 0 ? Seconds(start) / written : 0;
}

// Heap bytes per entry of each part, in a separate pass so the timed steps
// above run exactly as a rescan does: the names first (interned alone), then
// each list on the shared buffer, whose names are then already stored.
void MeasureMemory(const std::string& tree) {
    // Each heap reading is taken after a part is built. Differences between successive readings
    // give each part's share.
    const size_t heap_start = HeapInUse();
    StringBuffer buffer;
    ScanTree(tree, 0, [&buffer](int, const DirReader::Entry& e) {
        buffer.Intern(e.name);
        // Returns 0 for folders so that the scan descends into them; the index is not used here.
        // Returns -1 for files.
        return e.type == FILE_KIND_DIRECTORY ? 0 : -1;
    });
    const size_t heap_names = HeapInUse();
    FileList disk(buffer);
    const size_t entries = BuildDiskList(tree, disk);
    const size_t heap_disk = HeapInUse();
    FileList db(buffer);
    // The database list shares the buffer, so its names are found already interned, and its delta
    // is mostly list nodes.
    LoadRecordedFileList(FileEventDB::Process(), db, "/");
    const size_t heap_db = HeapInUse();

    // Every part is divided by the disk list's entry count, including the database list's share.
    auto per_entry = [entries](size_t bytes) { return entries ? double(bytes) / entries : 0.0; };
    printf("memory (heap in use, %zu entries):\n", entries);
    printf("  interned names: %zu distinct, %zu bytes of text in %d chunks of %zu bytes in all\n", buffer.Count(),
           buffer.BytesUsed(), buffer.ChunksInUse(), buffer.BytesAllocated());
    printf("  names (chunks + index), per entry:         %8.1f bytes\n", per_entry(heap_names - heap_start));
    printf("  disk list nodes, per entry:                %8.1f bytes\n", per_entry(heap_disk - heap_names));
    printf("  database list nodes, per entry:            %8.1f bytes\n", per_entry(heap_db - heap_disk));
    printf("  both lists with their names, per entry:    %8.1f bytes\n", per_entry(heap_db - heap_start));
    const double both = per_entry(heap_db - heap_start);
    PrintFigure({"file lists: both with names, per entry", both, 0, "B", "", false, "<= 120 B",
                 both <= kMemoryGoalBytes});
}

}  // namespace

int main(int argc, char** argv) {
    // A count that is not a number parses as 0.
    const size_t target = argc > 1 ? strtoul(argv[1], nullptr, 10) : kDefaultEntries;
    char work_template[] = "/tmp/file_list_bench.XXXXXX";
    const char* work = mkdtemp(work_template);
    if (work == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work_dir = work;
    // A folder given on the command line is only read. Only work_dir is removed at the end, so the
    // given folder itself stays untouched.
    const std::string tree = argc > 2 ? std::string(argv[2]) : work_dir + "/tree";
    const std::string db_path = work_dir + "/event-db.sqlite";

    printf("file list benchmark\n");
    auto start = Clock::now();
    if (argc <= 2) {
        mkdir(tree.c_str(), 0755);
        const size_t made = MakeBenchTree(tree, target);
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
        rows = FillEventDatabase(db_path, list);
        printf("setup: %zu event-database rows in %.3f s (one transaction)\n", rows, Seconds(start));
        printf("setup: setEventInfo, one committed row each: %.3f ms per call (%d calls)\n",
               TimeSampleWrites(list) * 1e3, kSampleWrites);
    }

    printf("steps:\n");
    start = Clock::now();
    // Stores nothing. The sink's return value only decides which entries are descended into.
    const size_t scanned = ScanTree(tree, 0, [](int, const DirReader::Entry& e) { return e.type == 2 ? 0 : -1; });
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
        // This estimate is the build time minus the plain scan time, so caching differences
        // between the two runs can even make it negative.
        Report("  of which interning + insertion (difference)", disk_build - scan_only, disk_entries);

        FileList db(buffer);
        start = Clock::now();
        LoadRecordedFileList(FileEventDB::Process(), db, "/");
        const double db_build = Seconds(start);
        // Uses the row count from setup as the entry count for this list.
        Report("database list: LoadRecordedFileList", db_build, rows);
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
    // Runs after the timed lists are freed, so that the heap readings see only what MeasureMemory
    // itself builds.
    MeasureMemory(tree);

    FileEventDB::destroy();
    std::error_code ignored;
    // Errors are collected in the error_code and ignored, so a partly removed work folder does not
    // end the run with an exception.
    std::filesystem::remove_all(work_dir, ignored);
    return 0;
}
