/*
 * Unit tests for the task manager, run against the ManagerSetup doubles. They push local, server,
 * set-aside and expand events, pull them as named workers, and check several things: the order in
 * which work is handed out, which worker holds each path, mailbox delivery for held paths, the
 * pending server count, the status and error codes the UI stub records, the exception-list file
 * and the file-status rows. The helpers at the top turn one PullEvent into a short text and drain
 * the queues by pulling and finishing until nothing is left. That lets most cases compare plain
 * vectors of strings.
 */
#include "ConnectionPool.h"
#include "ExcepList.h"
#include "FileStatusDB.h"
#include "FileOp.h"
#include "FileStatusDBStore.h"
#include "LogCapture.h"
#include "TaskManager.h"
#include "TaskManagerDoubles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

// Debug setting given to LogCapture in the tests that search the log for the mailbox "continue
// job" lines.
constexpr const char* kDebugSwitch = "client_task_mgr_debug=7\n";

// What one PullEvent gave, as "L/path", "S/path" or "L/path+S/path".
std::string Describe(int count, const Event& local, const Event& server) {
    // A zero count means nothing was given, and the out events are not looked at then.
    if (count == 0) return "none";
    std::string text;
    if (!local.IsEmpty()) text = "L" + local.path;
    // Empty sides are skipped. When both sides are filled the local one comes first, joined by
    // "+S": a local and a server event for /z give "L/z+S/z".
    if (!server.IsEmpty()) text += (text.empty() ? "S" : "+S") + server.path;
    return text;
}

// Pulls once for the worker and, if something was given, finishes it at once. DoneEvent gets the
// server event when there is one, else the local one.
std::string PullAndFinish(TaskManager& manager, const Task* worker) {
    Event local, server;
    const int count = manager.PullEvent(local, server, worker);
    const std::string text = Describe(count, local, server);
    if (count > 0) {
        // A nonzero result fails the test with the pull's description attached. These callers
        // expect 0, that is, no news for the path arrived in the mailbox meanwhile.
        EXPECT_EQ(manager.DoneEvent(server.IsEmpty() ? local : server), 0) << text;
    }
    return text;
}

// Repeats PullAndFinish until a pull gives nothing. Each path is released before the next pull, so
// the list shows the whole queue order as one worker would receive it.
std::vector<std::string> DrainAll(TaskManager& manager, const Task* worker) {
    std::vector<std::string> order;
    for (std::string next; (next = PullAndFinish(manager, worker)) != "none";) order.push_back(next);
    return order;
}

// --- PullEvent --------------------------------------------------------------

struct PullCase {
    // Shown by PrintTo in failure messages.
    const char* name;
    std::vector<Event> server;  // an exception-flagged one comes back from the list
    std::vector<Event> local;
    // What the first PullEvent, made by worker 0, must return.
    int count;
    // The Describe text of that first pull.
    std::string given;
    // What worker 1 drains afterwards, in order. The path worker 0 still holds never appears
    // because worker 0 does not finish it.
    std::vector<std::string> rest;
};

// Prints only the name, so gtest failure lines name the case instead of dumping the event vectors.
void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

class PullEventCases : public ::testing::TestWithParam<PullCase> {};

TEST_P(PullEventCases, GivesWorkInPriorityOrder) {
    const PullCase& c = GetParam();
    ManagerSetup setup(2);
    TaskManager& manager = setup.manager();
    // Exception-flagged server events go in through PushExcepEvent, the way set-aside entries come
    // back from the list. The others go through PushServerEvent.
    for (const Event& event : c.server) {
        if (event.IsException()) {
            manager.PushExcepEvent(event);
        } else {
            manager.PushServerEvent(event);
        }
    }
    // Taken by value because PushLocalEvent rewrites its argument in place; the routing test below
    // shows it composing the path.
    for (Event event : c.local) manager.PushLocalEvent(event);

    Event local, server;
    // Both out events start with a leftover path, so the checks below see what PullEvent leaves in
    // a side it does not fill.
    local.path = server.path = "/stale";
    const int count = manager.PullEvent(local, server, &setup.worker(0));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(Describe(count, local, server), c.given);
    // With one event given, exactly one side may be filled.
    if (count == 1) {
        EXPECT_TRUE(local.IsEmpty() != server.IsEmpty());
    }
    // While worker 0 holds the given path, the registry names worker 0 (index 0) as its holder.
    if (count > 0) {
        EXPECT_EQ(manager.HolderOf(local.IsEmpty() ? server.path : local.path), 0);
    }
    // Worker 1 drains the rest, finishing each path, so the order of everything still queued shows
    // up.
    EXPECT_EQ(DrainAll(manager, &setup.worker(1)), c.rest);
}

// A set-aside server event for /x, shared by several cases.
const Event kExcepX = ServerEvent(EV_MODIFY, "/x", 5, EV_FLAG_EXCEPTION);

// The cases cover these rules. Server work goes before local work. A local event whose path is
// also queued on the server side is given together with it, with a count of 2. A set-aside event
// waits behind both plain server and local work, yet pairs at once with a local event for its own
// path.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullEventCases,
    ::testing::Values(
        PullCase{"both_empty", {}, {}, 0, "none", {}},
        PullCase{"local_only", {}, {LocalEvent(EV_ADD, "/q"), LocalEvent(EV_ADD, "/r")}, 1, "L/q", {"L/r"}},
        PullCase{"server_only", {ServerEvent(EV_ADD, "/s", 1), ServerEvent(EV_ADD, "/t", 2)}, {}, 1,
                 "S/s", {"S/t"}},
        PullCase{"server_first", {ServerEvent(EV_ADD, "/z", 1)}, {LocalEvent(EV_ADD, "/q")}, 1, "S/z",
                 {"L/q"}},
        PullCase{"same_path_in_both_queues",
                 {ServerEvent(EV_ADD, "/z", 1)},
                 {LocalEvent(EV_ADD, "/q"), LocalEvent(EV_MODIFY, "/z")},
                 2,
                 "L/z+S/z",
                 {"L/q"}},
        PullCase{"exception_waits_behind_local",
                 {kExcepX, ServerEvent(EV_ADD, "/w", 2)},
                 {LocalEvent(EV_ADD, "/y")},
                 1,
                 "L/y",
                 {"S/w", "S/x"}},
        PullCase{"exception_of_the_local_path_is_paired",
                 {ServerEvent(EV_ADD, "/y", 3, EV_FLAG_EXCEPTION)},
                 {LocalEvent(EV_ADD, "/y")},
                 2,
                 "L/y+S/y",
                 {}},
        PullCase{"exception_taken_when_no_local_work", {kExcepX}, {}, 1, "S/x", {}}));

// Two workers never carry out a folder's removal beside a path above or
// below it: each would move the folder's tree aside, and one would make the
// other's folder again. The removal waits, its count kept, until the other
// path is done; other work goes on meanwhile.
struct NestedCase {
    const char* name;
    Event held;                 // taken by worker 0 first
    std::vector<Event> queued;  // then offered to worker 1
    std::string while_held;     // what worker 1 is given meanwhile
    std::string after;          // and once worker 0 is done
};

// Prints only the name, as for PullCase.
void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

// True once |condition| holds, tried for up to two seconds.
bool Eventually(const std::function<bool()>& condition) {
    // 200 tries 10 ms apart. It returns at the first success, so a condition that already holds
    // costs no sleep.
    for (int tries = 0; tries < 200; ++tries) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class NestedRemovalCases : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedRemovalCases, AFolderRemovalWaitsForAPathAboveOrBelowIt) {
    const NestedCase& c = GetParam();
    ManagerSetup setup(2);
    TaskManager& manager = setup.manager();
    // Worker 0 takes the held event and keeps it until the DoneEvent below.
    manager.PushServerEvent(c.held);
    Event local, held;
    ASSERT_EQ(manager.PullEvent(local, held, &setup.worker(0)), 1);
    ASSERT_EQ(held.path, c.held.path);
    for (Event event : c.queued) {
        if (event.IsServer()) {
            manager.PushServerEvent(event);
        } else {
            manager.PushLocalEvent(event);
        }
    }
    // The pending server count before worker 1 pulls, kept to compare with afterwards.
    const int pending = manager.GetPendingServerEvent();

    // Worker 1 pulls once. A queued event nested with the held path must not be given, so it gets
    // unrelated work or "none".
    EXPECT_EQ(PullAndFinish(manager, &setup.worker(1)), c.while_held);
    // A waiting removal is still owed: the syncer must not move past it.
    EXPECT_GE(manager.GetPendingServerEvent(), pending - 1);

    // Releasing the held path lets the waiting nested event be given.
    ASSERT_EQ(manager.DoneEvent(held), 0);
    std::string given;
    // Pulled again and again for up to two seconds until the expected description comes up. Each
    // try finishes whatever it pulled, and the last text seen is printed on failure.
    EXPECT_TRUE(Eventually([&] {
        given = PullAndFinish(manager, &setup.worker(1));
        return given == c.after;
    })) << given;
}

// The last case shows that the nesting check compares whole path parts: /pa is not below /p, so
// the removal of /p is given at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, NestedRemovalCases,
    ::testing::Values(
        NestedCase{"inner_folder_waits_for_the_outer_removal", ServerEvent(EV_REMOVE, "/p", 1, EV_FLAG_DIR),
                   {ServerEvent(EV_REMOVE, "/p/sub", 2, EV_FLAG_DIR), ServerEvent(EV_ADD, "/q", 3)}, "S/q",
                   "S/p/sub"},
        NestedCase{"outer_folder_waits_for_work_below_it", ServerEvent(EV_ADD, "/p/sub/f.txt", 1),
                   {ServerEvent(EV_REMOVE, "/p", 2, EV_FLAG_DIR)}, "none", "S/p"},
        // A file below may be kept as a conflict copy, which would make
        // the folder again: it waits too, as every change below does.
        NestedCase{"a_file_removal_below_waits", ServerEvent(EV_REMOVE, "/p", 1, EV_FLAG_DIR),
                   {ServerEvent(EV_REMOVE, "/p/a.txt", 2)}, "none", "S/p/a.txt"},
        NestedCase{"a_local_change_below_waits", ServerEvent(EV_REMOVE, "/p", 1, EV_FLAG_DIR),
                   {LocalEvent(EV_ADD, "/p/new.txt"), ServerEvent(EV_ADD, "/q", 2)}, "S/q", "L/p/new.txt"},
        NestedCase{"work_beside_a_file_removal_goes_on", ServerEvent(EV_REMOVE, "/p/a.txt", 1),
                   {LocalEvent(EV_ADD, "/p/new.txt")}, "L/p/new.txt", "none"},
        NestedCase{"a_sibling_sharing_the_name_start_is_not_nested", ServerEvent(EV_ADD, "/pa", 1),
                   {ServerEvent(EV_REMOVE, "/p", 2, EV_FLAG_DIR)}, "S/p", "none"}));

// A task that is not one of the workers, here the syncer, gets nothing. The path stays
// unregistered and the refusal is logged.
TEST(TaskManagerPull, CallerThatIsNoWorkerGetsNothing) {
    LogCapture log;
    ManagerSetup setup(1);
    Event event = LocalEvent(EV_ADD, "/a");
    setup.manager().PushLocalEvent(event);
    Event local, server;
    EXPECT_EQ(setup.manager().PullEvent(local, server, &setup.syncer()), 0);
    EXPECT_EQ(setup.manager().HolderOf("/a"), -1);
    EXPECT_NE(log.text().find("PullEvent: the caller is not one of the workers"), std::string::npos);
}

// --- Mailbox delivery and DoneEvent ----------------------------------------

struct DoneCase {
    const char* name;
    bool holds_server;  // else a local event
    // Events pushed for /a while worker 0 holds it.
    std::vector<Event> arrivals;
    // The server count worker 0's mailbox must show after the arrivals.
    int server_count;
    // The local count worker 0's mailbox must show after the arrivals.
    int local_count;
    // DoneEvent's return: 0 releases the path, -1 keeps it with the worker.
    int result;
    // The pending server count after DoneEvent.
    int pending_after;
};

void PrintTo(const DoneCase& c, std::ostream* os) { *os << c.name; }

class DoneEventCases : public ::testing::TestWithParam<DoneCase> {};

TEST_P(DoneEventCases, ReleasesOnlyAnEmptyMailbox) {
    const DoneCase& c = GetParam();
    LogCapture log(kDebugSwitch);
    ManagerSetup setup(2);
    TaskManager& manager = setup.manager();
    // Worker 0 takes /a from the queue, from whichever side it was pushed.
    Event held = c.holds_server ? ServerEvent(EV_MODIFY, "/a", 1) : LocalEvent(EV_MODIFY, "/a");
    if (c.holds_server) {
        manager.PushServerEvent(held);
    } else {
        manager.PushLocalEvent(held);
    }
    Event local, server;
    ASSERT_EQ(manager.PullEvent(local, server, &setup.worker(0)), 1);
    // Row writes made so far, kept to show that arrivals for a held path write no further row.
    const int store_writes = setup.store.Writes();

    // Each arrival names the held path, so it is delivered to worker 0's mailbox instead of the
    // queues.
    for (Event event : c.arrivals) {
        if (event.IsServer()) {
            manager.PushServerEvent(event);
        } else {
            manager.PushLocalEvent(event);
        }
    }
    int server_count = 0, local_count = 0;
    setup.manager().GetContext(0).Counts(server_count, local_count);
    EXPECT_EQ(server_count, c.server_count);
    EXPECT_EQ(local_count, c.local_count);
    // Delivered, not queued, and not marked syncing a second time.
    EXPECT_EQ(manager.PullEvent(local, server, &setup.worker(1)), 0);
    EXPECT_EQ(setup.store.Writes(), store_writes);

    // With mail waiting, DoneEvent returns -1, the worker keeps /a and the mailbox counts are
    // logged. With an empty mailbox it returns 0 and /a is released.
    EXPECT_EQ(manager.DoneEvent(held), c.result);
    EXPECT_EQ(manager.HolderOf("/a"), c.result == 0 ? -1 : 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), c.pending_after);
    if (c.result != 0) {
        const std::string line = "Get " + std::to_string(c.server_count) + " server event, " +
                                 std::to_string(c.local_count) + " local event for '/a', continue job";
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
    }
}

// In "local_then_server" one server event stays pending, because the delivered one is still owed.
// In "server_then_two_servers" three server events for /a leave just one pending once the held one
// is done: the mailbox holds two, yet they count once.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoneEventCases,
    ::testing::Values(
        DoneCase{"local_alone", false, {}, 0, 0, 0, 0},
        DoneCase{"local_then_local", false, {LocalEvent(EV_MODIFY, "/a")}, 0, 1, -1, 0},
        DoneCase{"local_then_server", false, {ServerEvent(EV_MODIFY, "/a", 2)}, 1, 0, -1, 1},
        DoneCase{"server_alone", true, {}, 0, 0, 0, 0},
        DoneCase{"server_then_local", true, {LocalEvent(EV_REMOVE, "/a")}, 0, 1, -1, 0},
        DoneCase{"server_then_two_servers",
                 true,
                 {ServerEvent(EV_MODIFY, "/a", 2), ServerEvent(EV_MODIFY, "/a", 3)},
                 2,
                 0,
                 -1,
                 1}));

TEST(TaskManagerMailbox, NewestDeliveredEventIsWhatTheWorkerTakes) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    Event first = LocalEvent(EV_ADD, "/a");
    manager.PushLocalEvent(first);
    Event local, server;
    manager.PullEvent(local, server, &setup.worker(0));
    // Two local arrivals and one server arrival for the held path. Take returns the newest event
    // of each side together with the counts.
    for (Event event : {LocalEvent(EV_MODIFY, "/a"), LocalEvent(EV_REMOVE, "/a")}) {
        manager.PushLocalEvent(event);
    }
    manager.PushServerEvent(ServerEvent(EV_ADD, "/a", 8));

    TaskContext& mailbox = manager.GetContext(0);
    // DeliveryMark is set by a delivery and cleared by Take, which also empties the delivered
    // events.
    EXPECT_TRUE(mailbox.DeliveryMark());
    TaskContext::Delivered delivered = mailbox.Take();
    EXPECT_EQ(delivered.localCount, 2);
    EXPECT_EQ(delivered.local.type, EV_REMOVE);
    EXPECT_EQ(delivered.serverCount, 1);
    EXPECT_EQ(delivered.server.sync_id, 8u);
    EXPECT_FALSE(mailbox.DeliveryMark());
    EXPECT_FALSE(mailbox.HasDelivered());
}

// The worker's whole round for a superseded server event: the count stays
// true at each step and ends at exactly 0.
TEST(TaskManagerPending, SupersededServerEventsAreCountedOnce) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/a", 1));
    Event local, server;
    manager.PullEvent(local, server, worker);
    // A newer server event for the held path takes the held one's place in the count, so one event
    // stays pending.
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/a", 2));
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);
    // -1 because the newer event waits in the mailbox, so the worker keeps /a.
    EXPECT_EQ(manager.DoneEvent(server), -1);

    // Take hands the worker the newer event it must now carry out.
    TaskContext::Delivered delivered = manager.GetContext(0).Take();
    ASSERT_EQ(delivered.server.sync_id, 2u);
    // A local change arrives while the newer server event is carried out.
    Event change = LocalEvent(EV_MODIFY, "/a");
    manager.PushLocalEvent(change);
    // Finishing the server event brings the pending count to 0, although the local change keeps
    // the path with the worker.
    EXPECT_EQ(manager.DoneEvent(delivered.server), -1);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);

    // The worker goes on with the local change and finishes it.
    delivered = manager.GetContext(0).Take();
    // The local change is the last work, so releasing it leaves the manager up to date.
    EXPECT_EQ(manager.DoneEvent(delivered.local), 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
    EXPECT_EQ(manager.GetStatus(), TaskManager::STATUS_UPTODATE);
}

TEST(TaskManagerPending, ServerEventDroppedByTheConflictCheckCountsOnce) {
    LogCapture log;
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    Event change = LocalEvent(EV_MODIFY, "/a");
    manager.PushLocalEvent(change);
    Event local, server;
    manager.PullEvent(local, server, worker);
    // The server event for the path worker 0 holds goes to its mailbox and counts as pending.
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/a", 4));
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);

    // The worker takes its mail, and the conflict check drops the server event by decrementing the
    // count.
    manager.GetContext(0).Take();
    manager.DecPendingServerEvent(worker);
    // A second decrement for the same event must leave the count at 0 and log no error.
    manager.DecPendingServerEvent(worker);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
    EXPECT_EQ(manager.DoneEvent(local), 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
    EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
}

TEST(TaskManagerPending, TwoServerEventsBeforeAPullQueueOneAndEraseItsSetAsideEntry) {
    ManagerSetup setup(1);
    // Set-aside entries for /b and /c exist before any push.
    WriteFileText(setup.excep_list(), "3 34 1 /b\n3 34 1 /c\n");
    TaskManager& manager = setup.manager();
    // A first server event for /b leaves the list untouched.
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/b", 2));
    EXPECT_EQ(ReadFileText(setup.excep_list()), "3 34 1 /b\n3 34 1 /c\n");
    // The second event replaces the queued first one, and the /b entry leaves the list.
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/b", 3));
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "3 34 1 /c\n");

    Event local, server;
    // Only one /b event is queued: the newest, with sync_id 3.
    EXPECT_EQ(manager.PullEvent(local, server, &setup.worker(0)), 1);
    EXPECT_EQ(server.sync_id, 3u);
    EXPECT_EQ(manager.DoneEvent(server), 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
}

// A queued set-aside local event that a newer one replaces leaves the
// list: the newer event does its work, and is set aside in its turn if
// it fails. A replaced event that was never set aside touches nothing.
TEST(TaskManagerPending, ANewerLocalEventErasesTheSetAsideEntryItReplaces) {
    ManagerSetup setup(1);
    WriteFileText(setup.excep_list(), "2 32 0 /b\n3 32 0 /c\n");
    TaskManager& manager = setup.manager();
    // /b enters the queue as a set-aside local event.
    ASSERT_EQ(manager.PushExcepEvent(LocalEvent(EV_REMOVE, "/b", EV_FLAG_EXCEPTION)), 0);
    // The /c entry stays, since the /c event being replaced was never set aside.
    for (Event event : {LocalEvent(EV_ADD, "/c"), LocalEvent(EV_MODIFY, "/c")}) manager.PushLocalEvent(event);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "2 32 0 /b\n3 32 0 /c\n");
    Event newer = LocalEvent(EV_ADD, "/b");
    // Replacing the queued set-aside /b erases its line and leaves the /c line.
    manager.PushLocalEvent(newer);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "3 32 0 /c\n");

    Event local, server;
    // /b is given first although it was pushed after the /c events, and it is the newer EV_ADD.
    EXPECT_EQ(manager.PullEvent(local, server, &setup.worker(0)), 1);
    EXPECT_EQ(local.path, "/b");
    EXPECT_EQ(local.type, EV_ADD);
}

TEST(TaskManagerPending, NonComposedServerPathIsRefusedAndLogged) {
    LogCapture log;
    ManagerSetup setup(1);
    const std::string decomposed = "/cafe\xCC\x81";
    // Refused with -1. It counts as nothing pending, writes no row and logs a warning that names
    // the path.
    EXPECT_EQ(setup.manager().PushServerEvent(ServerEvent(EV_ADD, decomposed, 1)), -1);
    EXPECT_EQ(setup.manager().GetPendingServerEvent(), 0);
    EXPECT_EQ(setup.manager().GetStatus(), TaskManager::STATUS_UPTODATE);
    EXPECT_TRUE(setup.store.Rows().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("[WARNING]"), std::string::npos);
    EXPECT_NE(text.find(decomposed), std::string::npos);
}

TEST(TaskManagerRouting, LocalPathsAreComposedAndBadOnesRefused) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    Event decomposed = LocalEvent(EV_RENAME, "/cafe\xCC\x81");
    decomposed.new_path = "/ne\xCC\x81";
    // PushLocalEvent composes both path and new_path in place and accepts the event.
    EXPECT_EQ(manager.PushLocalEvent(decomposed), 0);
    EXPECT_EQ(decomposed.path, "/caf\xC3\xA9");
    EXPECT_EQ(decomposed.new_path, "/n\xC3\xA9");

    // A byte that is not valid UTF-8 makes the event refused.
    Event invalid = LocalEvent(EV_REMOVE, "/bad\xFF");
    EXPECT_EQ(manager.PushLocalEvent(invalid), -1);
    // An event type the manager does not know is refused too.
    Event unknown = LocalEvent(9, "/odd");
    EXPECT_EQ(manager.PushLocalEvent(unknown), -1);

    // Only the composed rename reached the queue.
    EXPECT_EQ(DrainAll(manager, &setup.worker(0)), (std::vector<std::string>{"L/caf\xC3\xA9"}));
}

// --- Status and what the UI is told ------------------------------------------

struct StatusStep {
    // Shown in failure messages.
    const char* what;
    std::function<void(ManagerSetup&)> action;
    // Status codes the UI stub records during the step; empty means the UI is told nothing.
    std::vector<int> told;
    // GetStatus after the step.
    TaskManager::Status status;
};

// Pushes a local modify for the path.
void PushLocal(ManagerSetup& setup, const std::string& path) {
    Event event = LocalEvent(EV_MODIFY, path);
    setup.manager().PushLocalEvent(event);
}

TEST(TaskManagerStatus, TransitionsAndWhatTheUiHears) {
    ManagerSetup setup(1);
    const Task* worker = &setup.worker(0);
    // Filled when the expander takes the rescan request and handed back in the next step.
    Event rescan;
    const std::vector<StatusStep> steps = {
        {"push", [](ManagerSetup& s) { PushLocal(s, "/a"); }, {10}, TaskManager::STATUS_SYNCING},
        {"second push", [](ManagerSetup& s) { PushLocal(s, "/b"); }, {}, TaskManager::STATUS_SYNCING},
        {"one done, one queued", [&](ManagerSetup& s) { PullAndFinish(s.manager(), worker); }, {},
         TaskManager::STATUS_SYNCING},
        {"all done", [&](ManagerSetup& s) { PullAndFinish(s.manager(), worker); }, {11},
         TaskManager::STATUS_UPTODATE},
        {"pause is not told", [](ManagerSetup& s) { s.manager().Pause(); }, {}, TaskManager::STATUS_PAUSED},
        {"resume with nothing to do", [](ManagerSetup& s) { s.manager().Resume(); }, {11},
         TaskManager::STATUS_UPTODATE},
        {"pause again", [](ManagerSetup& s) { s.manager().Pause(); }, {}, TaskManager::STATUS_PAUSED},
        {"push while paused", [](ManagerSetup& s) { PushLocal(s, "/c"); }, {}, TaskManager::STATUS_PAUSED},
        {"expand done while paused",
         [](ManagerSetup& s) { s.manager().DoneExpandEvent(Event()); },
         {},
         TaskManager::STATUS_PAUSED},
        {"resume with work", [](ManagerSetup& s) { s.manager().Resume(); }, {10},
         TaskManager::STATUS_SYNCING},
        {"done", [&](ManagerSetup& s) { PullAndFinish(s.manager(), worker); }, {11},
         TaskManager::STATUS_UPTODATE},
        {"expander takes a request",
         [&](ManagerSetup& s) {
             // A rescan request turns the status to syncing once the expander takes it, and back
             // to up to date when it is done.
             s.manager().IssueRescan(false);
             s.manager().GetExpandEvent(rescan);
         },
         {10},
         TaskManager::STATUS_SYNCING},
        {"expander done", [&](ManagerSetup& s) { s.manager().DoneExpandEvent(rescan); }, {11},
         TaskManager::STATUS_UPTODATE},
        {"stop is not told",
         [](ManagerSetup& s) {
             PushLocal(s, "/d");
             s.ui.Clear();
             // Stop tells the UI nothing and leaves the status up to date, although /d was queued.
             // The Clear before it drops the push's own report.
             s.manager().Stop();
         },
         {},
         TaskManager::STATUS_UPTODATE},
    };
    // The steps run in order on one manager, each starting from the state the one before left. The
    // stub is cleared first, so only what the step itself tells is checked.
    for (const StatusStep& step : steps) {
        setup.ui.Clear();
        step.action(setup);
        EXPECT_EQ(setup.ui.Statuses(), step.told) << step.what;
        EXPECT_EQ(setup.manager().GetStatus(), step.status) << step.what;
    }
}

// --- Errors -------------------------------------------------------------------

struct ErrorStep {
    const char* what;
    // Set on the syncer before the call.
    bool syncer_connected;
    bool worker_connected;  // the second worker
    std::function<void(TaskManager&)> call;
    // Codes the UI stub records during the step.
    std::vector<int> told;
    // GetLastError after the call.
    int last_error;
};

TEST(TaskManagerErrors, ConnectionErrorWaitsUntilNoTaskIsConnected) {
    ManagerSetup setup(2);
    // Builds a step call that reports the given code.
    auto report = [](int code) { return [code](TaskManager& m) { m.ReportError(code); }; };
    // The -2 code is told only once neither the syncer nor the second worker is connected, and the
    // same code twice in a row is dropped. Other codes are told at once. Success is told once. A
    // code heard as a status elsewhere (11) is no error. SetLastError tells the UI, except when
    // setting 0, and ResetLastError tells nothing.
    const std::vector<ErrorStep> steps = {
        {"syncer connected", true, true, report(-2), {}, 0},
        {"a worker connected", false, true, report(-2), {}, 0},
        {"nobody connected", false, false, report(-2), {-2}, -2},
        {"repeat is dropped", false, false, report(-2), {}, -2},
        {"other codes need no check", true, true, report(-9), {-9}, -9},
        {"success clears", true, true, report(0), {0}, 0},
        {"success again is dropped", false, false, report(0), {}, 0},
        {"a status is no error", false, false, report(11), {}, 0},
        {"watch folder gone", true, true, [](TaskManager& m) { m.SetLastError(-17); }, {-17}, -17},
        {"reset is not told", false, false, [](TaskManager& m) { m.ResetLastError(); }, {}, 0},
        {"set to 0 is not told", false, false, [](TaskManager& m) { m.SetLastError(-5); m.SetLastError(0); },
         {-5}, 0},
    };
    // The connection flags are set before each call. The error state carries from step to step.
    for (const ErrorStep& step : steps) {
        setup.ui.Clear();
        setup.syncer().SetConnected(step.syncer_connected);
        setup.worker(1).SetConnected(step.worker_connected);
        step.call(setup.manager());
        EXPECT_EQ(setup.ui.Statuses(), step.told) << step.what;
        EXPECT_EQ(setup.manager().GetLastError(), step.last_error) << step.what;
    }
}

TEST(TaskManagerErrors, ResumeClearsTheLastErrorSoItIsToldAgain) {
    ManagerSetup setup(1);
    setup.manager().ReportError(-6);
    setup.manager().Pause();
    // Resume clears the last error, so the same -6 is told again instead of being dropped as a
    // repeat.
    setup.manager().Resume();
    setup.ui.Clear();
    setup.manager().ReportError(-6);
    EXPECT_EQ(setup.ui.Statuses(), std::vector<int>{-6});
}

TEST(TaskManagerErrors, FileEventsGoToTheUi) {
    ManagerSetup setup(1);
    // NotifyEvent forwards the event to the UI stub as a file event.
    setup.manager().NotifyEvent(LocalEvent(EV_MODIFY, "/done.txt"));
    ASSERT_EQ(setup.ui.FileEvents().size(), 1u);
    EXPECT_EQ(setup.ui.FileEvents()[0].path, "/done.txt");
}

// --- Expand requests ------------------------------------------------------------

TEST(TaskManagerExpand, RescanReplacesEveryWaitingRequest) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    for (const char* path : {"/d1", "/d2", "/d3"}) {
        Event expand = LocalEvent(EV_ADD, path, EV_FLAG_DIR | EV_FLAG_EXPAND);
        manager.PushLocalEvent(expand);
    }
    // A plain rescan drops the three queued folder requests and leaves one request for "/". After
    // it is taken, GetExpandEvent returns false and empties the out event.
    manager.IssueRescan(false);
    Event request;
    ASSERT_TRUE(manager.GetExpandEvent(request));
    EXPECT_EQ(request.type, EV_ADD);
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(request.flags, 0xdu);
    EXPECT_FALSE(manager.GetExpandEvent(request));
    EXPECT_TRUE(request.IsEmpty());

    // IssueRescan(true) gives a request whose flags differ from the plain one's.
    manager.IssueRescan(true);
    ASSERT_TRUE(manager.GetExpandEvent(request));
    EXPECT_EQ(request.flags, 0x1du);
}

TEST(TaskManagerExpand, PlainRescanKeepsAWaitingStartupRescanPreferringDownloads) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    // A plain rescan that follows does not replace the waiting IssueRescan(true) request, so one
    // request with its flags comes out.
    manager.IssueRescan(true);
    manager.IssueRescan(false);
    Event request;
    ASSERT_TRUE(manager.GetExpandEvent(request));
    EXPECT_EQ(request.flags, 0x1du);
    EXPECT_FALSE(manager.GetExpandEvent(request));

    // Once taken, a later plain rescan is plain again.
    manager.IssueRescan(false);
    ASSERT_TRUE(manager.GetExpandEvent(request));
    EXPECT_EQ(request.flags, 0xdu);
}

TEST(TaskManagerExpand, OnlyDirectoryRequestsAreKeptInOrder) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    // Only folder requests with a real event type are kept: the file request and the EV_EMPTY one
    // are dropped, and the two kept requests come out in push order.
    manager.PushExpandEvent(LocalEvent(EV_ADD, "/file", EV_FLAG_EXPAND));
    manager.PushExpandEvent(LocalEvent(EV_EMPTY, "/empty", EV_FLAG_DIR | EV_FLAG_EXPAND));
    manager.PushExpandEvent(LocalEvent(EV_ADD, "/d1", EV_FLAG_DIR | EV_FLAG_EXPAND));
    manager.PushExpandEvent(LocalEvent(EV_ADD, "/d2", EV_FLAG_DIR | EV_FLAG_EXPAND));
    std::vector<std::string> order;
    for (Event request; manager.GetExpandEvent(request);) order.push_back(request.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/d1", "/d2"}));
    // Expand requests are not work for the workers and mark nothing syncing.
    Event local, server;
    EXPECT_EQ(manager.PullEvent(local, server, &setup.worker(0)), 0);
    EXPECT_TRUE(setup.store.Rows().empty());
}

// --- Exception list -------------------------------------------------------------

TEST(TaskManagerExcep, HolderKeepsItsPathAndGetsTheEvent) {
    ManagerSetup setup(2);
    TaskManager& manager = setup.manager();
    Event change = LocalEvent(EV_MODIFY, "/a");
    manager.PushLocalEvent(change);
    Event local, server;
    manager.PullEvent(local, server, &setup.worker(0));

    // From the list at start-up, and from a worker that does not hold it.
    EXPECT_EQ(manager.PushExcepEvent(ServerEvent(EV_MODIFY, "/a", 3, EV_FLAG_EXCEPTION)), 0);
    EXPECT_EQ(manager.PushExcepEvent(LocalEvent(EV_MODIFY, "/a", EV_FLAG_EXCEPTION), &setup.worker(1)), 0);
    EXPECT_EQ(manager.HolderOf("/a"), 0);
    int server_count = 0, local_count = 0;
    manager.GetContext(0).Counts(server_count, local_count);
    EXPECT_EQ(server_count, 1);
    EXPECT_EQ(local_count, 1);
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);
    // Nothing reaches the queues, so worker 1 gets nothing.
    EXPECT_EQ(manager.PullEvent(local, server, &setup.worker(1)), 0);
}

TEST(TaskManagerExcep, HolderHandsItsEventBackUnlessNewerOnesWait) {
    LogCapture log(kDebugSwitch);
    ManagerSetup setup(2);
    TaskManager& manager = setup.manager();
    const Task* holder = &setup.worker(0);
    manager.PushServerEvent(ServerEvent(EV_MODIFY, "/a", 1));
    Event local, server;
    manager.PullEvent(local, server, holder);
    // Marks the held event as set aside, as a worker does before handing it back.
    server.flags |= EV_FLAG_EXCEPTION;

    Event newer = LocalEvent(EV_MODIFY, "/a");
    manager.PushLocalEvent(newer);
    // With a newer local event in the mailbox the hand-back is refused, the worker keeps the path,
    // and the log says the set-aside event was dropped.
    EXPECT_EQ(manager.PushExcepEvent(server, holder), -1);
    EXPECT_EQ(manager.HolderOf("/a"), 0);
    EXPECT_NE(log.text().find("Get 0 server event, 1 local event for '/a', continue job, drop EXCEP"),
              std::string::npos);

    manager.GetContext(0).Take();
    // Once the mail is taken the hand-back is accepted. The path is released, and the event is
    // queued and still pending until worker 1 finishes it.
    EXPECT_EQ(manager.PushExcepEvent(server, holder), 0);
    EXPECT_EQ(manager.HolderOf("/a"), -1);
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);
    EXPECT_EQ(DrainAll(manager, &setup.worker(1)), (std::vector<std::string>{"S/a"}));
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
}

TEST(TaskManagerExcep, UnregisteredPathsTouchNoMailbox) {
    LogCapture log;
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    // DoneEvent for a path no worker holds returns 0, changes no count and logs the path.
    EXPECT_EQ(manager.DoneEvent(ServerEvent(EV_MODIFY, "/nobody", 1)), 0);
    EXPECT_EQ(manager.GetPendingServerEvent(), 0);
    EXPECT_NE(log.text().find("DoneEvent: no worker holds '/nobody'"), std::string::npos);
    // A hand-back for an unheld path just queues the event and touches no mailbox.
    EXPECT_EQ(manager.PushExcepEvent(LocalEvent(EV_ADD, "/nobody", EV_FLAG_EXCEPTION), &setup.worker(0)), 0);
    EXPECT_FALSE(manager.GetContext(0).HasDelivered());
    EXPECT_EQ(DrainAll(manager, &setup.worker(0)), (std::vector<std::string>{"L/nobody"}));
}

TEST(TaskManagerExcep, AddAndEraseRewriteTheFile) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    // Erasing from a list that does not exist returns 0 and creates no file.
    EXPECT_EQ(manager.EraseEventFromExcepList(LocalEvent(EV_ADD, "/none")), 0);
    EXPECT_FALSE(IsFileExist(setup.excep_list()));

    ASSERT_EQ(manager.AddEventToExcepList(ServerEvent(EV_MODIFY, "/x y", 15, EV_FLAG_EXCEPTION)), 0);
    ASSERT_EQ(manager.AddEventToExcepList(ServerEvent(EV_ADD, "/x y", 16, EV_FLAG_EXCEPTION)), 0);
    ASSERT_EQ(manager.AddEventToExcepList(LocalEvent(EV_REMOVE, "/a", EV_FLAG_EXCEPTION)), 0);
    // The file is rewritten sorted by path, and the second add for "/x y" replaced the first,
    // keeping its sync_id 16.
    EXPECT_EQ(ReadFileText(setup.excep_list()), "2 32 0 /a\n1 34 16 /x y\n");
    // Erasing a path that is not listed leaves the file as it was.
    EXPECT_EQ(manager.EraseEventFromExcepList(LocalEvent(EV_ADD, "/none")), 0);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "2 32 0 /a\n1 34 16 /x y\n");
    // Erase matches by path alone: an EV_ADD event erases the EV_REMOVE entry for /a.
    EXPECT_EQ(manager.EraseEventFromExcepList(LocalEvent(EV_ADD, "/a")), 0);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "1 34 16 /x y\n");
}

TEST(TaskManagerExcep, MalformedFileIsReplacedByTheNewEntry) {
    ManagerSetup setup(1);
    // The empty line makes the file malformed, so the add drops the old content and writes only
    // the new entry.
    WriteFileText(setup.excep_list(), "1 32 0 /a\n\n");
    ASSERT_EQ(setup.manager().AddEventToExcepList(LocalEvent(EV_ADD, "/b", EV_FLAG_EXCEPTION)), 0);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "1 32 0 /b\n");
}

TEST(TaskManagerExcep, UnwritableListIsReported) {
    ManagerSetup setup(1);
    // A folder in the place of the file cannot be replaced.
    mkdir(setup.excep_list().c_str(), 0700);
    // Rewriting fails when a folder stands in the file's place, and the add returns -1.
    EXPECT_EQ(setup.manager().AddEventToExcepList(LocalEvent(EV_ADD, "/b", EV_FLAG_EXCEPTION)), -1);
}

// Start as the daemon does it, with a list left by an earlier run.
TEST(TaskManagerStart, RequeuesTheListInPathOrderAndAsksForARescan) {
    LogCapture log("client_task_mgr_debug=6\n");
    ManagerSetup setup(2);
    const std::string listed = "3 34 15 /x y\n1 32 0 /a\n";
    WriteFileText(setup.excep_list(), listed);
    TaskManager& manager = setup.manager();
    manager.Start();

    const std::string text = log.text();
    // Loaded in path order, /a before "/x y", although the file lists "/x y" first. The log lines
    // are matched whole, including the empty hash at the end.
    const size_t first =
        text.find("LoadExcepList load event Event<EV_ADD>: [0] /a (local,file) size = 0, hash = \n");
    const size_t second =
        text.find("LoadExcepList load event Event<EV_MODIFY>: [15] /x y (server,file) size = 0, hash = \n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // Start rewrites nothing: the file keeps its order.
    EXPECT_EQ(ReadFileText(setup.excep_list()), listed);

    Event request;
    ASSERT_TRUE(manager.GetExpandEvent(request));
    // Start also queues a rescan carrying the same flags as IssueRescan(true).
    EXPECT_EQ(request.flags, 0x1du);
    // The set-aside server event counts as pending, and the queued work makes the status syncing.
    EXPECT_EQ(manager.GetPendingServerEvent(), 1);
    EXPECT_EQ(manager.GetStatus(), TaskManager::STATUS_SYNCING);
    // The set-aside server event waits behind the local one.
    EXPECT_EQ(DrainAll(manager, &setup.worker(0)), (std::vector<std::string>{"L/a", "S/x y"}));
    manager.Stop();
}

TEST(TaskManagerStart, ListWithAnEmptyLineQueuesNothing) {
    LogCapture log;
    ManagerSetup setup(1);
    // With an empty line, nothing from the file is queued, the malformed line is logged by number
    // and the file is kept. The start-up rescan is still queued.
    WriteFileText(setup.excep_list(), "1 32 0 /a\n\n3 34 1 /b\n");
    setup.manager().Start();
    EXPECT_EQ(setup.manager().GetPendingServerEvent(), 0);
    EXPECT_EQ(setup.manager().GetStatus(), TaskManager::STATUS_UPTODATE);
    Event request;
    EXPECT_TRUE(setup.manager().GetExpandEvent(request));
    EXPECT_NE(log.text().find("malformed line 2"), std::string::npos);
    EXPECT_EQ(ReadFileText(setup.excep_list()), "1 32 0 /a\n\n3 34 1 /b\n");
}

// --- Construction, start and stop ---------------------------------------------------

TEST(TaskManagerTasks, IdsFollowTheConstructionOrder) {
    ManagerSetup setup(2);
    // Ids rise by one in construction order: expander, syncer, then the workers. Worker i's
    // context is the manager's context i.
    const int first = setup.manager().GetExpander()->GetId();
    EXPECT_EQ(setup.syncer().GetId(), first + 1);
    EXPECT_EQ(setup.worker(0).GetId(), first + 2);
    EXPECT_EQ(setup.worker(1).GetId(), first + 3);
    EXPECT_EQ(setup.worker(1).GetContext(), &setup.manager().GetContext(1));
}

TEST(TaskManagerTasks, ProtocolGenerationFromTheVersion) {
    // Each pair maps the configured protocol version to the generation the task factory last saw:
    // 30 and 3 give 3, the others give 4.
    const std::vector<std::pair<int, int>> cases = {{40, 4}, {30, 3}, {3, 3}, {2, 4}, {50, 4}};
    for (const auto& c : cases) {
        ManagerSetup setup(1, nullptr, std::string(), c.first);
        EXPECT_EQ(setup.factory->LastGeneration(), c.second) << c.first;
    }
}

TEST(TaskManagerTasks, PoolFollowsTheConnectionSettings) {
    // Proxy mode needs both UseProxy and ProxySrvIP, so UseProxy alone stays normal. UseTunnel
    // adds the tunnel to either mode. The pool size is kPoolSize in every case.
    const std::vector<std::pair<std::string, ConnectionMode>> cases = {
        {"", CONNECTION_NORMAL},
        {"UseProxy=true\n", CONNECTION_NORMAL},
        {"UseProxy=true\nProxySrvIP=10.0.0.1\n", CONNECTION_PROXY},
        {"UseTunnel=true\n", CONNECTION_TUNNEL},
        {"UseProxy=true\nProxySrvIP=10.0.0.1\nUseTunnel=true\n", CONNECTION_PROXY_TUNNEL},
    };
    for (const auto& c : cases) {
        ManagerSetup setup(1, nullptr, c.first);
        EXPECT_EQ(setup.manager().GetConnectionPool().ModeGet(), c.second) << c.first;
        EXPECT_EQ(setup.manager().GetConnectionPool().SizeGet(), ConnectionPool::kPoolSize) << c.first;
    }
}

TEST(TaskManagerTasks, EmptyProxyAddressIsWarnedAbout) {
    LogCapture log;
    // UseProxy with no proxy address still builds a manager and logs a warning.
    ManagerSetup setup(1, nullptr, "UseProxy=true\n");
    EXPECT_NE(log.text().find("User specified an empty proxy address? Is it possible??"), std::string::npos);
}

TEST(TaskManagerTasks, StartPauseResumeStopDriveEveryTask) {
    // Each probe task idles until it is stopped, so its state can be read while its thread runs.
    ManagerSetup setup(2, [](ProbeTask& task) {
        while (task.GetState() != Task::TASK_STOPPED) task.Idle(1);
    });
    TaskManager& manager = setup.manager();
    manager.Start();
    std::vector<Task*> tasks = {manager.GetExpander(), manager.GetSyncer(), manager.GetWorker(0),
                                manager.GetWorker(1)};
    for (Task* task : tasks) EXPECT_EQ(task->GetState(), Task::TASK_RUNNING);
    manager.Pause();
    for (Task* task : tasks) EXPECT_EQ(task->GetState(), Task::TASK_PAUSED);
    manager.Resume();
    for (Task* task : tasks) EXPECT_EQ(task->GetState(), Task::TASK_RUNNING);

    // Worker 0 pulls /queued below, which leaves /held in the queue.
    PushLocal(setup, "/queued");
    PushLocal(setup, "/held");
    Event local, server;
    manager.PullEvent(local, server, manager.GetWorker(0));
    manager.Stop();
    for (Task* task : tasks) EXPECT_EQ(task->GetState(), Task::TASK_STOPPED);
    // After Stop, worker 0's mailbox is marked, /queued is no longer held, and the still-queued
    // /held is not given to worker 1.
    EXPECT_TRUE(manager.GetContext(0).DeliveryMark());
    EXPECT_EQ(manager.HolderOf("/queued"), -1);
    EXPECT_EQ(manager.PullEvent(local, server, manager.GetWorker(1)), 0);
}

// --- File status propagation ----------------------------------------------------------

TEST(TaskManagerFileStatus, QueuedPathsAreMarkedSyncingByFullPath) {
    ManagerSetup setup(1);
    TaskManager& manager = setup.manager();
    Event file = LocalEvent(EV_MODIFY, "/a/b");
    manager.PushLocalEvent(file);
    // Rows are keyed by watch folder plus path, with the folder flag taken from the event.
    manager.PushServerEvent(ServerEvent(EV_ADD, "/d", 1, EV_FLAG_DIR));
    auto rows = setup.store.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(setup.watch() + "/a/b").status, 2);
    EXPECT_FALSE(rows.at(setup.watch() + "/a/b").directory);
    EXPECT_TRUE(rows.at(setup.watch() + "/d").directory);

    // An update writes the given status. Status 0 for the folder /d removes its row.
    EXPECT_EQ(manager.UpdateFileStatusDatabase("/a/b", false, 1), 0);
    EXPECT_EQ(setup.store.Rows().at(setup.watch() + "/a/b").status, 1);
    EXPECT_EQ(manager.UpdateFileStatusDatabase("/d", true, 0), 0);
    EXPECT_EQ(setup.store.Rows().count(setup.watch() + "/d"), 0u);
}

TEST(TaskManagerFileStatus, OverlongFullPathIsRefused) {
    LogCapture log;
    ManagerSetup setup(1);
    // The name alone is kMaxFStatPathBytes long, so with the slash and the watch prefix the full
    // path is too long. The update and the syncing write both return -1, write nothing and log an
    // error.
    const std::string path = "/" + std::string(kMaxFStatPathBytes, 'n');
    EXPECT_EQ(setup.manager().UpdateFileStatusDatabase(path, false, 1), -1);
    Event event = LocalEvent(EV_ADD, path);
    EXPECT_EQ(setup.manager().SyncingEvent2FStatDB(event), -1);
    EXPECT_TRUE(setup.store.Rows().empty());
    EXPECT_NE(log.text().find("[ERROR]"), std::string::npos);
}

TEST(TaskManagerFileStatus, DatabaseStoreRemovesAFolderWithItsContent) {
    TestDir dir;
    ASSERT_EQ(FileStatusDB::initialize(dir / "file-status.sqlite"), 0);
    FileStatusDBStore store;
    const std::string folder = "/Users/u/Sync/d";
    const std::string sibling = "/Users/u/Sync/dx";
    // A folder, two rows below it, and a sibling whose name starts with the folder's. Only the
    // folder is written as a directory.
    for (const std::string& path : {folder, folder + "/x", folder + "/sub/y", sibling}) {
        ASSERT_EQ(store.SetSyncStatus(path, path == folder, 2), 0);
    }
    // Removing the folder removes every row below it but not the sibling "dx".
    ASSERT_EQ(store.RemoveSyncStatus(folder), 0);
    FileStatusInfo info;
    for (const std::string& gone : {folder, folder + "/x", folder + "/sub/y"}) {
        EXPECT_NE(FileStatusDB::getFileSyncStat(gone, &info), 0) << gone;
    }
    ASSERT_EQ(FileStatusDB::getFileSyncStat(sibling, &info), 0);
    EXPECT_EQ(info.syncStatus, 2);
    // The sibling was written as no directory, so its file type reads back 0.
    EXPECT_EQ(info.fileType, 0);
}

}  // namespace
