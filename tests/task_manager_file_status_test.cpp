// The task manager's file-status rows: written outside its mutex and in
// batches, yet in the order they were decided, and readable by the UI all
// the while.
#include "FileStatusDB.h"
#include "FileStatusDBStore.h"
#include "SqliteHandle.h"
#include "TaskManager.h"
#include "TaskManagerDoubles.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long a write that must wait is watched for finishing early.
constexpr auto kHeldBack = std::chrono::milliseconds(150);
// Routing never waits for the database: far more than it ever takes.
constexpr auto kRoutingLimit = std::chrono::seconds(10);

// A one-way signal between threads.
class Signal {
public:
    void Raise() {
        std::lock_guard<std::mutex> guard(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// Raises the signal however the test ends, so no thread stays blocked.
struct RaiseOnExit {
    Signal& signal;
    ~RaiseOnExit() { signal.Raise(); }
};

TEST(ManagerFileStatus, AHeldBackSyncingRowStillLandsBeforeTheOutcome) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    const std::string row = setup.watch() + "/a";
    Signal writing, release;
    RaiseOnExit unblock{release};
    std::atomic<bool> held{false};
    setup.store.SetWriteHook([&](const std::string& path, int status) {
        if (path != row || status != FSTAT_SYNCING || held.exchange(true)) return;
        writing.Raise();
        release.Wait();
    });

    // The syncer queues /a; its "syncing" row is slow to write.
    std::thread syncer([&] { manager.PushServerEvent(ServerEvent(EV_ADD, "/a", 5)); });
    writing.Wait();
    // Meanwhile a worker takes /a, finishes it and records the outcome.
    Event local, server;
    std::future<int> pull =
        std::async(std::launch::async, [&] { return manager.PullEvent(local, server, &setup.worker(0)); });
    ASSERT_EQ(pull.wait_for(kRoutingLimit), std::future_status::ready);
    ASSERT_EQ(pull.get(), 1);
    ASSERT_EQ(manager.DoneEvent(server), 0);
    std::future<int> outcome = std::async(std::launch::async, [&] {
        return manager.UpdateFileStatusDatabase("/a", false, FSTAT_SYNCED);
    });
    // The outcome waits behind the row decided before it...
    EXPECT_EQ(outcome.wait_for(kHeldBack), std::future_status::timeout);
    release.Raise();
    syncer.join();
    EXPECT_EQ(outcome.get(), 0);
    // ...so the badge ends synced, not syncing for ever.
    EXPECT_EQ(setup.store.History(row), (std::vector<int>{FSTAT_SYNCING, FSTAT_SYNCED}));
    EXPECT_EQ(setup.store.Rows().at(row).status, FSTAT_SYNCED);
}

// A worker's posted outcome is written behind its back, a moment later;
// the stop does not leave it waiting (a badge would stay "syncing").
TEST(ManagerFileStatus, PostedOutcomesAreWrittenByTheEndOfStop) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    std::vector<Event> pulled;
    for (int i = 0; i < 20; ++i) pulled.push_back(ServerEvent(EV_ADD, "/p" + std::to_string(i), i + 1));
    ASSERT_EQ(manager.PushServerEvents(pulled), 0);
    for (const Event& event : pulled) EXPECT_EQ(manager.PostFileStatus(event.path, false, FSTAT_SYNCED), 0);
    manager.Stop();
    for (const Event& event : pulled) {
        EXPECT_EQ(setup.store.History(setup.watch() + event.path), (std::vector<int>{FSTAT_SYNCING, FSTAT_SYNCED}))
            << event.path;
    }
}

TEST(ManagerFileStatus, ThePushDoesNotHoldTheManagerWhileItsRowIsWritten) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    Signal writing, release;
    RaiseOnExit unblock{release};
    std::atomic<bool> held{false};
    setup.store.SetWriteHook([&](const std::string&, int) {
        if (held.exchange(true)) return;
        writing.Raise();
        release.Wait();
    });
    std::thread detector([&] {
        Event event = LocalEvent(EV_MODIFY, "/slow");
        manager.PushLocalEvent(event);
    });
    writing.Wait();
    // Routing goes on while the database write is held back: a worker takes
    // the event and finishes it.
    std::future<int> pull_and_done = std::async(std::launch::async, [&] {
        Event local, server;
        if (manager.PullEvent(local, server, &setup.worker(0)) != 1 || local.path != "/slow") return -2;
        return manager.DoneEvent(local);
    });
    ASSERT_EQ(pull_and_done.wait_for(kRoutingLimit), std::future_status::ready);
    EXPECT_EQ(pull_and_done.get(), 0);
    release.Raise();
    detector.join();
    EXPECT_EQ(setup.store.Rows().at(setup.watch() + "/slow").status, FSTAT_SYNCING);
}

// --- bulk pushes -------------------------------------------------------------

// What a manager ended with: the pending count, the rows, the queue order and
// the mailbox of worker 0 (which holds "/held").
struct Outcome {
    int server_result = 0;  // -1 when a server event was refused
    int local_result = 0;
    int pending = 0;
    std::map<std::string, int> rows;
    std::vector<std::string> order;
    int mailbox_server = 0;
    int mailbox_local = 0;
    bool expand = false;

    bool operator==(const Outcome& o) const {
        return server_result == o.server_result && local_result == o.local_result && pending == o.pending &&
               rows == o.rows && order == o.order && mailbox_server == o.mailbox_server &&
               mailbox_local == o.mailbox_local && expand == o.expand;
    }
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "results " << o.server_result << "/" << o.local_result << ", pending " << o.pending << ", mailbox "
        << o.mailbox_server << "/" << o.mailbox_local << (o.expand ? ", expand" : "") << ", rows:";
    for (const auto& [path, status] : o.rows) *os << " " << path << "=" << status;
    *os << ", order:";
    for (const auto& step : o.order) *os << " " << step;
}

const std::vector<Event> kServerPull = {
    ServerEvent(EV_ADD, "/a", 1),         ServerEvent(EV_ADD, "/dir", 2, EV_FLAG_DIR),
    ServerEvent(EV_MODIFY, "/a", 3),      ServerEvent(EV_ADD, "/e\xcc\x81", 4),  // decomposed: refused
    ServerEvent(EV_MODIFY, "/held", 5),   ServerEvent(EV_REMOVE, "/b", 6),
};
const std::vector<Event> kLocalScan = {
    LocalEvent(EV_ADD, "/x"),  LocalEvent(EV_ADD, "/sub", EV_FLAG_DIR | EV_FLAG_EXPAND),
    LocalEvent(EV_MODIFY, "/x"), LocalEvent(EV_EMPTY, "/bad"),  // no work type: refused
    LocalEvent(EV_MODIFY, "/held"), LocalEvent(EV_ADD, "/e\xcc\x81"),  // composed on the way in
};

Outcome PushAll(bool bulk) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    manager.PushServerEvent(ServerEvent(EV_ADD, "/held", 1));
    Event local, server;
    EXPECT_EQ(manager.PullEvent(local, server, &setup.worker(0)), 1);

    Outcome outcome;
    std::vector<Event> scan = kLocalScan;
    if (bulk) {
        outcome.server_result = manager.PushServerEvents(kServerPull);
        outcome.local_result = manager.PushLocalEvents(scan);
    } else {
        for (const Event& event : kServerPull) {
            outcome.server_result = std::min(outcome.server_result, manager.PushServerEvent(event));
        }
        for (Event& event : scan) outcome.local_result = std::min(outcome.local_result, manager.PushLocalEvent(event));
    }
    outcome.pending = manager.GetPendingServerEvent();
    for (const auto& [path, row] : setup.store.Rows()) outcome.rows[path.substr(setup.watch().size())] = row.status;
    setup.manager().GetContext(0).Counts(outcome.mailbox_server, outcome.mailbox_local);
    Event expand;
    outcome.expand = manager.GetExpandEvent(expand) && expand.path == "/sub";
    // The queues in the order the worker would be given them.
    for (Event l, s; manager.PullEvent(l, s, &setup.worker(0)) > 0;) {
        outcome.order.push_back((l.IsEmpty() ? "" : "L" + l.path) + (s.IsEmpty() ? "" : "S" + s.path));
        manager.DoneEvent(s.IsEmpty() ? l : s);
    }
    return outcome;
}

TEST(ManagerFileStatus, ABulkPushEndsExactlyAsTheSamePushesOneByOne) {
    const Outcome single = PushAll(false);
    const Outcome bulk = PushAll(true);
    EXPECT_EQ(bulk, single);
    // And that is the routing one expects: the replaced /a counted once, the
    // held path in the mailbox without a row, the refused ones nowhere.
    EXPECT_EQ(single.server_result, -1);
    EXPECT_EQ(single.local_result, -1);
    EXPECT_EQ(single.pending, 4);
    EXPECT_EQ(single.mailbox_server, 1);
    EXPECT_EQ(single.mailbox_local, 1);
    EXPECT_TRUE(single.expand);
    EXPECT_EQ(single.rows, (std::map<std::string, int>{{"/a", 2}, {"/b", 2}, {"/dir", 2}, {"/held", 2},
                                                       {"/x", 2}, {"/\xc3\xa9", 2}}));
}

// --- the real database, with workers, a large pull and a reading UI ---------------

// The UI: reads the database as fast as it can with no patience at all, and
// counts the reads that failed.
class UiReader {
public:
    explicit UiReader(const std::string& db_path) : thread_([this, db_path] { Loop(db_path); }) {}
    ~UiReader() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int reads() const { return reads_; }
    int failures() const { return failures_; }

private:
    void Loop(const std::string& db_path) {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) ++failures_;
        SqliteDb db(raw);
        while (!stop_) {
            const int rc = sqlite3_exec(db.get(), "SELECT count(*) FROM fstatinfo WHERE syncStatus = 2", nullptr,
                                        nullptr, nullptr);
            ++(rc == SQLITE_OK ? reads_ : failures_);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> reads_{0};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

constexpr int kPulled = 3000;
constexpr size_t kPullChunk = 500;
constexpr int kWorkers = 3;

// Outcomes written as the worker waits for them, or posted to be written
// behind its back (the daemon's workers post theirs): either way every
// outcome lands after its path's "syncing" row, and posted ones are all
// written by the end of Stop.
class ManagerOutcomes : public ::testing::TestWithParam<bool> {};

TEST_P(ManagerOutcomes, WorkersFinishingALargePullLeaveEveryRowSyncedWhileTheUiReads) {
    const bool posted = GetParam();
    TestDir dir;
    const std::string db_path = dir / "file-status.sqlite";
    ASSERT_EQ(FileStatusDB::initialize(db_path), 0);
    FileStatusDBStore database;
    ManagerSetup setup(kWorkers, nullptr, std::string(), SFSysInfo::kDefaultProtoVersion, &database);
    TaskManager& manager = setup.manager();
    UiReader ui(db_path);

    std::atomic<bool> pulled{false};
    std::thread syncer([&] {
        std::vector<Event> events;
        for (int i = 0; i < kPulled; ++i) {
            events.push_back(ServerEvent(EV_ADD, "/f" + std::to_string(i % 30) + "/n" + std::to_string(i), i + 1));
            if (events.size() == kPullChunk) {
                manager.PushServerEvents(events);
                events.clear();
            }
        }
        pulled = true;
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (;;) {
                Event local, server;
                if (manager.PullEvent(local, server, &setup.worker(w)) == 0) {
                    if (pulled && manager.GetPendingServerEvent() == 0) return;
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(manager.DoneEvent(server), 0);
                if (posted) {
                    EXPECT_EQ(manager.PostFileStatus(server.path, false, FSTAT_SYNCED), 0);
                } else {
                    EXPECT_EQ(manager.UpdateFileStatusDatabase(server.path, false, FSTAT_SYNCED), 0);
                }
            }
        });
    }
    syncer.join();
    for (auto& worker : workers) worker.join();
    manager.Stop();
    ui.Stop();
    FileStatusDB::closeKeptConnection();

    SqliteDb db;
    ASSERT_EQ(SqliteOpen(db_path, db, 0), SQLITE_OK);
    auto count = [&](const char* sql) {
        char** table = nullptr;
        int rows = 0, columns = 0;
        sqlite3_get_table(db.get(), sql, &table, &rows, &columns, nullptr);
        SqliteTable owned(table);
        return rows == 1 && table != nullptr && table[1] != nullptr ? std::stoi(table[1]) : -1;
    };
    EXPECT_EQ(count("SELECT count(*) FROM fstatinfo WHERE syncStatus = 2"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM fstatinfo WHERE syncStatus = 1"), kPulled);
    EXPECT_GT(ui.reads(), 0);
    EXPECT_EQ(ui.failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(WaitedOrPosted, ManagerOutcomes, ::testing::Values(false, true));

}  // namespace
