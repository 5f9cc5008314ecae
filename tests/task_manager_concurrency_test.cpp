// Producers and workers hammer one manager with events for a few shared
// paths. Whatever the interleaving, every event must be carried out, merged
// into a newer one or delivered to the worker holding its path; no path may
// be worked on by two workers at once; and the pending server count must
// come back to exactly 0.
#include "LogCapture.h"
#include "TaskContext.h"
#include "TaskManager.h"
#include "TaskManagerDoubles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr int kWorkers = 4;
constexpr int kPaths = 40;
constexpr int kEventsPerProducer = 1000;
constexpr int kPauseToggles = 5;
constexpr auto kIdleSleep = std::chrono::microseconds(100);
constexpr auto kDrainLimit = std::chrono::seconds(20);

std::string PathOf(int index) { return "/p" + std::to_string(index); }

// Each event carries a serial in `size`; newer pushes have larger serials
// within one producer, and the sentinels are larger than all of them.
std::atomic<uint64_t> next_serial{1};

// What the simulated workers did, checked at the end.
class Ledger {
public:
    void Begin(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (busy_[path]++ != 0) ++overlaps_;
    }
    void End(const Event& event) {
        std::lock_guard<std::mutex> guard(mutex_);
        --busy_[event.path];
        (event.IsServer() ? last_server_ : last_local_)[event.path] = event.size;
        ++carried_;
    }
    void Delivered() { ++deliveries_; }
    uint64_t LastLocal(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        return last_local_[path];
    }
    uint64_t LastServer(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        return last_server_[path];
    }
    int overlaps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return overlaps_;
    }
    int carried() {
        std::lock_guard<std::mutex> guard(mutex_);
        return carried_;
    }
    int deliveries() const { return deliveries_; }

private:
    std::mutex mutex_;
    std::map<std::string, int> busy_;
    std::map<std::string, uint64_t> last_local_;
    std::map<std::string, uint64_t> last_server_;
    int overlaps_ = 0;
    int carried_ = 0;
    std::atomic<int> deliveries_{0};
};

Ledger* ledger = nullptr;

// A worker's loop as the daemon's workers run it: pull a path (or take the
// mailbox while it keeps the path), settle a local/server pair (the newer
// serial wins; a dropped server event is uncounted), carry the event out,
// and report it done unless newer events wait in the mailbox.
void SimulatedWorker(ProbeTask& task) {
    TaskManager& manager = *task.GetManager();
    TaskContext& mailbox = *task.GetContext();
    std::minstd_rand random(static_cast<unsigned>(task.GetId()));
    bool fresh = true;
    Event current, partner;
    while (task.GetState() != Task::TASK_STOPPED) {
        if (task.GetState() == Task::TASK_PAUSED) {
            task.Idle(1);
            continue;
        }
        int count = 0;
        partner.Clear();
        if (fresh) {
            Event local, server;
            count = manager.PullEvent(local, server, &task);
            current = server.IsEmpty() ? local : server;
            if (count == 2) partner = local;
        } else {
            TaskContext::Delivered delivered = mailbox.Take();
            if (delivered.serverCount + delivered.localCount > 0) ledger->Delivered();
            Event& same = current.IsServer() ? delivered.server : delivered.local;
            Event& other = current.IsServer() ? delivered.local : delivered.server;
            if (!same.IsEmpty()) current = same;
            if (!other.IsEmpty()) partner = other;
            count = partner.IsEmpty() ? 1 : 2;
        }
        if (count == 0) {
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        if (count == 2) {
            Event& server = current.IsServer() ? current : partner;
            Event& local = current.IsServer() ? partner : current;
            if (local.size > server.size) {
                manager.DecPendingServerEvent(&task);
                current = local;
            } else {
                current = server;
            }
        }

        ledger->Begin(current.path);
        std::this_thread::yield();
        ledger->End(current);

        // Now and then the outcome asks to look at the mailbox first.
        if (random() % 8 == 0) {
            fresh = false;
            continue;
        }
        if (mailbox.HasDelivered()) {
            fresh = false;
            continue;
        }
        // Real workers touch the exception list here: events keep arriving.
        if (current.IsException()) manager.EraseEventFromExcepList(current);
        std::this_thread::yield();
        fresh = manager.DoneEvent(current) == 0;
    }
}

Event Numbered(bool server, int32_t type, int path) {
    Event event;
    event.type = type;
    event.flags = server ? static_cast<uint32_t>(EV_FLAG_SERVER) : 0u;
    event.sync_id = server ? next_serial.load() : 0;
    event.path = PathOf(path);
    event.size = next_serial++;
    return event;
}

void Producer(TaskManager& manager, bool server, unsigned seed) {
    std::minstd_rand random(seed);
    for (int i = 0; i < kEventsPerProducer; ++i) {
        const int32_t type = EV_ADD + static_cast<int32_t>(random() % 3);
        Event event = Numbered(server, type, static_cast<int>(random() % kPaths));
        if (server && random() % 16 == 0) {
            event.flags |= EV_FLAG_EXCEPTION;
            manager.PushExcepEvent(event);
        } else if (server) {
            manager.PushServerEvent(event);
        } else {
            manager.PushLocalEvent(event);
        }
        // Give the workers a chance, so that pushes meet held paths.
        std::this_thread::yield();
    }
}

// Until nothing is queued, held or pending.
bool Drain(TaskManager& manager) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (manager.GetStatus() == TaskManager::STATUS_UPTODATE && manager.GetPendingServerEvent() == 0) {
            bool held = false;
            for (int p = 0; p < kPaths && !held; ++p) held = manager.HolderOf(PathOf(p)) >= 0;
            if (!held) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(TaskManagerConcurrency, EveryEventIsCarriedMergedOrDeliveredAndTheCountEndsAtZero) {
    LogCapture log;
    Ledger book;
    ledger = &book;
    ManagerSetup setup(kWorkers, SimulatedWorker);
    TaskManager& manager = setup.manager();
    manager.Start();
    // No expander in this run: the start-up rescan request just waits.

    std::vector<std::thread> producers;
    for (unsigned i = 0; i < 4; ++i) {
        producers.emplace_back(Producer, std::ref(manager), i % 2 == 1, i + 1);
    }
    for (int i = 0; i < kPauseToggles; ++i) {
        manager.Pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        manager.Resume();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& producer : producers) producer.join();

    // The last local change of every path must be the last one carried out.
    std::map<int, uint64_t> local_sentinel, server_sentinel;
    for (int p = 0; p < kPaths; ++p) {
        Event event = Numbered(false, EV_MODIFY, p);
        local_sentinel[p] = event.size;
        manager.PushLocalEvent(event);
    }
    ASSERT_TRUE(Drain(manager)) << "pending " << manager.GetPendingServerEvent() << ", status "
                                << manager.GetStatus();
    for (int p = 0; p < kPaths; ++p) EXPECT_EQ(book.LastLocal(PathOf(p)), local_sentinel[p]) << PathOf(p);

    // Likewise for the server.
    for (int p = 0; p < kPaths; ++p) {
        Event event = Numbered(true, EV_MODIFY, p);
        server_sentinel[p] = event.size;
        manager.PushServerEvent(event);
    }
    ASSERT_TRUE(Drain(manager)) << "pending " << manager.GetPendingServerEvent();
    for (int p = 0; p < kPaths; ++p) {
        EXPECT_EQ(book.LastServer(PathOf(p)), server_sentinel[p]) << PathOf(p);
        EXPECT_EQ(book.LastLocal(PathOf(p)), local_sentinel[p]) << PathOf(p);
    }

    EXPECT_EQ(book.overlaps(), 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
    EXPECT_EQ(manager.GetStatus(), TaskManager::STATUS_UPTODATE);
    manager.Stop();
    const std::string text = log.text();
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text.substr(0, 2000);
    RecordProperty("carried", book.carried());
    RecordProperty("mailbox_takes", book.deliveries());
    ledger = nullptr;
}

}  // namespace
