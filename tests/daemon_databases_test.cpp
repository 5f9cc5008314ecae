// The daemon's databases as the programs beside it see them: the UI reads
// the file-status database while the daemon runs, and a clean stop leaves
// every database whole in its own file, with no log beside it.
#include "DaemonProcess.h"
#include "FileStatusDB.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

constexpr const char* kStarted = "main thread starts receiving events";

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The UI's view: the sqlite3 program, read-only, as another process.
ProgramResult UiQuery(const std::string& db, const std::string& sql) {
    return RunProgram("sqlite3", {"-readonly", db, sql});
}

TEST(DaemonDatabases, TheUiReadsWhileTheDaemonRunsAndAStopLeavesNoLogBehind) {
    DaemonLayout layout;
    const std::string status_db = layout.db() + "/file-status.sqlite";
    const std::string event_db = layout.db() + "/event-db.sqlite";
    const std::string badge = layout.watch() + "/left syncing";
    const std::string synced = layout.watch() + "/synced";
    // A run that ended without its shutdown left a row "syncing": it was
    // never confirmed, so it loses its badge; a synced row keeps its own.
    ASSERT_EQ(FileStatusDB::initialize(status_db), 0);
    FileStatusInfo row;
    row.path = badge;
    row.syncStatus = FSTAT_SYNCING;
    ASSERT_EQ(FileStatusDB::setFileSyncStat(row), 0);
    row.path = synced;
    row.syncStatus = FSTAT_SYNCED;
    ASSERT_EQ(FileStatusDB::setFileSyncStat(row), 0);

    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    const ProgramResult running = UiQuery(status_db, "PRAGMA journal_mode; SELECT syncStatus FROM fstatinfo;");
    EXPECT_EQ(running.exit_status, 0);
    EXPECT_EQ(running.output, "wal\n1\n");
    EXPECT_EQ(UiQuery(event_db, "PRAGMA journal_mode;").output, "wal\n");

    daemon.Send("\x01");
    ASSERT_EQ(daemon.WaitExit(), 0);
    for (const std::string& db : {status_db, event_db}) {
        EXPECT_FALSE(Exists(db + "-wal")) << db;
        EXPECT_FALSE(Exists(db + "-shm")) << db;
    }
    EXPECT_EQ(UiQuery(event_db, "SELECT value FROM config_table WHERE key = 'sync_id';").output, "0\n");
    EXPECT_EQ(UiQuery(status_db, "SELECT path, syncStatus FROM fstatinfo;").output, synced + "|1\n");
}

}  // namespace
