// sync-daemon run as the UI runs it: a child process with a client.conf,
// command bytes on standard input, and its log file.
#include "DaemonProcess.h"
#include "SocketPeer.h"
#include "SqliteHandle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Lines this test waits for before sending commands.
constexpr const char* kStarted = "main thread starts receiving events";

// Counts every start position of `what`, overlapping ones included, because the search resumes one
// character after each match: Count("aaa", "aa") is 2. An empty `what` matches at every position
// from 0 to text.size(), giving text.size() + 1.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Byte 7 is not one of the command bytes that sync-daemon's help lists (1 terminate, 2 resume, 3
// pause, 4 reload), so the log must report it as unknown, with its value in brackets.
TEST(Daemon, LogsClientInfoAndObeysCommandBytes) {
    DaemonLayout layout;
    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));

    std::string log = layout.log();
    EXPECT_NE(log.find("[INFO] sysinfo-mgr("), std::string::npos);
    EXPECT_NE(log.find("CLIENT_INFO:\n"), std::string::npos);
    EXPECT_NE(log.find("  watch: " + layout.watch() + "\n"), std::string::npos);
    EXPECT_NE(log.find("  db_loc: " + layout.db() + "\n"), std::string::npos);
    EXPECT_NE(log.find("  server: 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(log.find("  port: 1\n"), std::string::npos);

    daemon.Send("\x07");
    EXPECT_TRUE(WaitForText(layout.log_path(), "[ERROR] client("));
    EXPECT_TRUE(WaitForText(layout.log_path(), "): unknown command: [7] \n"));
    // Pause (3) and then resume (2), with line feeds between them; each has its own TaskManager
    // log line.
    daemon.Send("\n\x03\n\x02");
    EXPECT_TRUE(WaitForText(layout.log_path(), "TaskManager: now 12"));
    EXPECT_TRUE(WaitForText(layout.log_path(), "TaskManager: now 11"));
    daemon.Send("\x01");
    EXPECT_EQ(daemon.WaitExit(), 0);

    log = layout.log();
    EXPECT_EQ(Count(log, "unknown command"), 1u);  // the line feeds are skipped
    // The start-up rescan may have logged "now 11" before the pause already.
    EXPECT_LT(log.find("TaskManager: now 12"), log.rfind("TaskManager: now 11"));
    EXPECT_NE(log.find("main thread down"), std::string::npos);
}

// The reload byte 4 makes the daemon read "client.conf" again after start-up has changed its
// directory, and the test waits for the new port in the log, so the relative name must still lead
// to the same file.
TEST(Daemon, ReloadReadsARelativeConfigurationPathAfterStartUp) {
    DaemonLayout layout;
    // Started from the configuration's folder with a relative path, as a
    // user at a shell would; start-up then changes into the watch folder.
    const std::string conf_dir = layout.dir() / "app/conf";
    // getcwd fails with a null result if the current path does not fit in these 4096 bytes, and
    // the assertion then stops the test before any chdir.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(conf_dir.c_str()), 0);
    // The child is started while the test sits in conf_dir, so the bare name "client.conf"
    // resolves there.
    DaemonProcess daemon("client.conf");
    // Restored at once, so the rest of this test and the tests after it resolve paths from the
    // original directory.
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));

    std::string conf = ReadFileText(layout.conf());
    const size_t at = conf.find("port=1\n");
    ASSERT_NE(at, std::string::npos);
    // The 7 replaced characters are exactly "port=1\n", so only the value changes and the line
    // feed stays.
    conf.replace(at, 7, "port=2\n");
    WriteFileText(layout.conf(), conf);
    daemon.Send("\x04");
    EXPECT_TRUE(WaitForText(layout.log_path(), "  port: 2\n"));
    daemon.Send("\x01");
    EXPECT_EQ(daemon.WaitExit(), 0);
}

TEST(Daemon, SignalTakesEffectWithTheNextByte) {
    DaemonLayout layout;
    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    daemon.Signal(SIGTERM);
    // WaitExit(300) gives -1 because the process is still running after 300 ms: the signal alone
    // does not end the loop.
    EXPECT_EQ(daemon.WaitExit(300), -1);  // still waiting for a byte
    daemon.Send("\x03");  // still carried out, then the loop ends
    EXPECT_EQ(daemon.WaitExit(), 0);
    // The pause byte sent after the signal was still carried out before the exit.
    EXPECT_NE(layout.log().find("TaskManager: now 12"), std::string::npos);
}

TEST(Daemon, ClosedInputIsReportedUntilASignal) {
    DaemonLayout layout;
    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    daemon.CloseInput();
    // With standard input closed, the read loop reports a zero byte as an unknown command instead
    // of stopping, and only the signal ends it within the 3 s allowed.
    EXPECT_TRUE(WaitForText(layout.log_path(), "unknown command: [0] "));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(3000), 0);
}

TEST(Daemon, MissingFilterStopsStartUp) {
    DaemonLayout layout;
    // Without the filter file, start-up must stop with exit status 255, log the path it tried (the
    // db folder followed by "/../conf/filter"), and never reach the started line.
    unlink(layout.filter().c_str());
    DaemonProcess daemon(layout.conf());
    EXPECT_EQ(daemon.WaitExit(), 255);
    std::string log = layout.log();
    EXPECT_NE(log.find("[ERROR] client("), std::string::npos);
    EXPECT_NE(log.find("): Failed to load filter " + layout.db() + "/../conf/filter: cannot open it: No such file"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kStarted), std::string::npos);
}

// Opens the database read-only and returns every row as its columns joined by '|' and ended by
// '\n', with "NULL" for SQL NULL: a row (sync_id, 0) becomes "sync_id|0\n". A failed open or
// prepare is recorded as a non-fatal test failure, with the SQL or path attached.
std::string QueryAll(const std::string& db_path, const std::string& sql) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << db_path;
    SqliteDb db(raw);
    sqlite3_stmt* stmt_raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_raw, nullptr), SQLITE_OK) << sql;
    SqliteStmt stmt(stmt_raw);
    std::string rows;
    // The statement is checked before each step, so the loop is skipped when there is no prepared
    // statement.
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt.get(), i);
            rows += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows += "\n";
    }
    return rows;
}

TEST(Daemon, CreatesItsStoresOnAnEmptyDatabaseFolder) {
    DaemonLayout layout;
    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    daemon.Send("\x01");
    ASSERT_EQ(daemon.WaitExit(), 0);

    struct stat st;
    // The "sign" folder must exist and must be a directory after one clean start and stop.
    ASSERT_EQ(stat((layout.db() + "/sign").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const std::string event_db = layout.db() + "/event-db.sqlite";
    // ORDER BY key makes the expected text independent of insertion order.
    EXPECT_EQ(QueryAll(event_db, "SELECT key, value FROM config_table ORDER BY key"), "sync_id|0\nversion|2\n");
    EXPECT_NE(QueryAll(event_db, "SELECT name FROM sqlite_master WHERE type='table'").find("eventinfo"),
              std::string::npos);
    // The watch folder is the single row, with a second column of 1.
    EXPECT_EQ(QueryAll(layout.db() + "/watch-info.sqlite", "SELECT * FROM watchinfo"), layout.watch() + "|1\n");
    EXPECT_NE(QueryAll(layout.db() + "/file-status.sqlite", "SELECT name FROM sqlite_master").find("fstatinfo"),
              std::string::npos);
}

TEST(Daemon, RequeuesTheExceptionListAtStart) {
    DaemonLayout layout;
    // The list file holds /b/second before /a/first; the log check below expects the reverse order
    // after loading, and a path with a blank must survive whole.
    const std::string list = "2 34 9 /b/second\n1 32 0 /a/first with blank\n";
    const std::string list_path = layout.db() + "/excep.list";
    WriteFileText(list_path, list);
    DaemonProcess daemon(layout.conf());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    // A worker carries out the server removal (nothing is left to remove
    // here) and the entry leaves the list.
    bool erased = false;
    // Polls the file every 20 ms for up to 10 s until /b/second is gone from it.
    for (int waited = 0; waited < 10000 && !erased; waited += 20) {
        erased = ReadFileText(list_path).find("/b/second") == std::string::npos;
        if (!erased) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(erased) << ReadFileText(list_path);
    daemon.Send("\x01");
    ASSERT_EQ(daemon.WaitExit(), 0);

    std::string log = layout.log();
    size_t first = log.find("LoadExcepList load event");
    ASSERT_NE(first, std::string::npos) << log;
    // Both searches start at the "LoadExcepList load event" line, so earlier mentions of the paths
    // do not count.
    EXPECT_LT(log.find("/a/first with blank", first), log.find("/b/second", first));
}

TEST(Daemon, TellsTheUIItsSessionFirstAndItsEndLast) {
    LoopbackListener ui;
    // The daemon is told the listener's port through ui_port and connects to it on start-up.
    DaemonLayout layout("ui_port=" + std::to_string(ui.port()) + "\n");
    DaemonProcess daemon(layout.conf());
    UniqueFd connection = ui.Accept();
    ASSERT_TRUE(connection.valid());
    ASSERT_TRUE(WaitForText(layout.log_path(), kStarted));
    daemon.Send("\x01");
    ASSERT_EQ(daemon.WaitExit(), 0);

    std::string bytes = ReadToEnd(connection.get());
    const std::string session = "S-test";
    // With "S-test" this is 3 + 6 + 7 = 16 bytes, enough for the leading and trailing frames to be
    // read without overlapping.
    ASSERT_GE(bytes.size(), 3 + session.size() + 7);
    // Leading frame: byte 0x64, the session name's length as two big-endian bytes (00 06), then
    // the name.
    EXPECT_EQ(bytes.substr(0, 3 + session.size()), "\x64" + BigEndian(session.size(), 2) + session);
    // Trailing frame: byte 0x65, a two-byte big-endian 4, then a four-byte big-endian 10.
    EXPECT_EQ(bytes.substr(bytes.size() - 7), "\x65" + BigEndian(4, 2) + BigEndian(10, 4));
}

TEST(Daemon, NativeModeDetachesAndWritesItsPidFile) {
    TestDir pid_dir;
    DaemonLayout layout("native_client=true\npid_dir=\"" + pid_dir.path() + "\"\n");
    DaemonProcess starter(layout.conf());
    // In native mode the process started by the test exits 0, and the detached child goes on
    // running.
    EXPECT_EQ(starter.WaitExit(), 0);

    const std::string pid_file = pid_dir / "VantorelClient_S-test.pid";
    // Waiting for the line feed makes sure the whole pid has been written before stoi reads it.
    ASSERT_TRUE(WaitForText(pid_file, "\n"));
    const pid_t child = std::stoi(ReadFileText(pid_file));
    EXPECT_NE(child, starter.pid());
    // Signal 0 only checks that the process exists.
    ASSERT_EQ(kill(child, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    kill(child, SIGTERM);
    bool gone = false;
    // Checks up to 150 times 20 ms, about 3 s, for the child to be gone after SIGTERM.
    for (int i = 0; i < 150 && !gone; ++i) {
        gone = kill(child, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(WaitForText(layout.log_path(), "main thread down"));
}

}  // namespace
