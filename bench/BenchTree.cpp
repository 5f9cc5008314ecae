/*
 * Builds a benchmark folder tree on disk and fills an event database with rows describing it.
 * TreeMaker walks the tree depth first: it makes ten folders per level for three levels, then
 * one-byte files in each leaf, stopping once its combined count of folders and files reaches the
 * target. FillEventDatabase first creates a signature file dated an hour ahead, then inserts one
 * row per list entry inside a single transaction.
 */
#include "BenchTree.h"

#include "FileList.h"
#include "SqliteHandle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr int kFanOut = 10;          // subfolders per folder
constexpr int kDepth = 3;            // levels of folders
constexpr int kFilesPerFolder = 80;  // at least this many files per leaf

class TreeMaker {
public:
    explicit TreeMaker(size_t target) : target_(target) {}

    size_t Make(const std::string& root) {
        MakeLevel(root, 0);
        return made_;
    }

private:
    void MakeLevel(const std::string& dir, int depth) {
        if (depth < kDepth) {
            // The target is checked at every step, so a small target leaves later branches unmade.
            for (int i = 0; i < kFanOut && made_ < target_; ++i) {
                char name[64];
                snprintf(name, sizeof(name), "%s folder %02d", depth % 2 ? "Project" : "Archive", i);
                const std::string sub = dir + "/" + name;
                // A folder that cannot be made, for example because it already exists, is skipped
                // along with its whole subtree.
                if (mkdir(sub.c_str(), 0755) != 0) continue;
                ++made_;
                MakeLevel(sub, depth + 1);
            }
            return;
        }
        // leaf_ counts leaves in creation order and goes into each file name, so names stay
        // distinct across leaves.
        for (int i = 0; i < FilesPerLeaf() && made_ < target_; ++i) {
            char name[64];
            // Every third file, at i = 0, 3, 6 and so on, gets the pdf extension.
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

    // With these constants there are 1000 leaves, so the count is target/1000 + 1 with a floor of
    // 80. For example, 200000 gives 201 per leaf, while 10000 gives 11, which is raised to 80.
    int FilesPerLeaf() const {
        const size_t leaves = size_t(kFanOut) * kFanOut * kFanOut;
        const size_t per_leaf = target_ / leaves + 1;
        return per_leaf > size_t(kFilesPerFolder) ? static_cast<int>(per_leaf) : kFilesPerFolder;
    }

    size_t target_;
    size_t made_ = 0;
    size_t leaf_ = 0;
};

}  // namespace

// Each call uses a fresh TreeMaker, so its counts start at zero.
size_t MakeBenchTree(const std::string& root, size_t entries) { return TreeMaker(entries).Make(root); }

namespace {

// A commit this long after the files were made leaves their size and time
// trusted, as for a tree synced long ago.
constexpr time_t kCommittedLaterSeconds = 3600;

// One signature file for every row: its time is what the rows' commit
// time is read from.
std::string MakeSignature(const std::string& db_path) {
    const std::string path = db_path + ".signature";
    if (FILE* file = fopen(path.c_str(), "w")) fclose(file);
    const time_t later = time(nullptr) + kCommittedLaterSeconds;
    const timespec times[2] = {{later, 0}, {later, 0}};
    // Sets both the access and modification times to the later time.
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
}

}  // namespace

size_t FillEventDatabase(const std::string& db_path, const FileList& list) {
    const std::string signature = MakeSignature(db_path);
    sqlite3* raw = nullptr;
    sqlite3_open(db_path.c_str(), &raw);
    SqliteDb db(raw);
    sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* raw_stmt = nullptr;
    sqlite3_prepare_v2(db.get(),
                       "INSERT INTO eventinfo (fileType, isExist, syncID, pDirID, fileSize, fileModTime, "
                       "fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, windowsHash, "
                       "linuxHash, zevoHash) VALUES (?, 1, ?, 0, ?, ?, '0123456789abcdef0123456789abcdef', '', ?, "
                       "'', '', ?, '', '', '', '')",
                       -1, &raw_stmt, nullptr);
    SqliteStmt stmt(raw_stmt);
    size_t rows = 0;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        sqlite3_bind_int(stmt.get(), 1, it->isDirectory ? 1 : 0);
        // syncID is rows + 1, so an insert that fails leaves its id for the next row.
        sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(rows + 1));
        sqlite3_bind_int64(stmt.get(), 3, static_cast<sqlite3_int64>(it->size));
        sqlite3_bind_int64(stmt.get(), 4, it->mtime);
        // Each path is stored without its first character.
        sqlite3_bind_text(stmt.get(), 5, it->path.c_str() + 1, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt.get(), 6, signature.c_str(), -1, SQLITE_STATIC);
        // Only rows whose step finishes count, and the reset lets the same statement take the next
        // bindings.
        if (sqlite3_step(stmt.get()) == SQLITE_DONE) ++rows;
        sqlite3_reset(stmt.get());
    }
    sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
    return rows;
}
