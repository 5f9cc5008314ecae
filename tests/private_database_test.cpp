// Database files are made and kept private to the user before SQLite opens
// them, whatever the umask and whatever an older run left.
#include "PrivateDatabase.h"
#include "SqliteHandle.h"
#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// Keeps only the permission bits, including setuid, setgid and sticky, and gives 0 when lstat
// fails. lstat reports a symlink's own mode rather than its target's.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrivateDatabase, ANewDatabaseAndItsLogAreBornPrivate) {
    TestDir dir;
    const std::string path = dir / "state.sqlite";
    // Clearing the umask around the open shows that the 0600 result comes from the code, not from
    // a restrictive umask the test inherited.
    const mode_t umask_before = umask(0);
    SqliteDb db;
    const int rc = SqliteOpen(path, db, 1000);
    // Restored at once, so later tests run under the usual umask.
    umask(umask_before);
    ASSERT_EQ(rc, SQLITE_OK);
    // WAL mode plus a write makes SQLite create the -wal and -shm companion files, whose modes are
    // then checked as well.
    ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
}

TEST(PrivateDatabase, WhatAnOlderRunLeftOpenIsTightenedAndKept) {
    TestDir dir;
    const std::string path = dir.Write("old.sqlite", "rows");
    dir.Write("old.sqlite-wal", "log");
    // Loose modes as an older run might have left them; after the call both files must be 0600
    // with their contents unchanged.
    chmod(path.c_str(), 0664);
    chmod((path + "-wal").c_str(), 0666);
    ASSERT_EQ(KeepDatabasePrivate(path), 0);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
    EXPECT_EQ(ReadFileText(path), "rows");
    EXPECT_EQ(ReadFileText(path + "-wal"), "log");
}

TEST(PrivateDatabase, LinksAndNamesThatAreNoFilesAreLeftAlone) {
    TestDir dir;
    const std::string target = dir.Write("elsewhere", "not ours");
    chmod(target.c_str(), 0644);
    const std::string link = dir / "linked.sqlite";
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(KeepDatabasePrivate(link), 0);
    EXPECT_EQ(ModeOf(target), 0644u);
    // An in-memory name, an empty name and a URI are not plain files: the call returns 0 and
    // creates nothing under those names.
    for (const char* name : {":memory:", "", "file:x.sqlite?mode=memory"}) {
        EXPECT_EQ(KeepDatabasePrivate(name), 0) << name;
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
    }
}

}  // namespace
