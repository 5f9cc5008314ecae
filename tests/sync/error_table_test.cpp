// The syncer's and the workers' error tables: what each outcome makes the
// loop do next, and which outcomes reach the UI.
#include "ErrorCodes.h"
#include "Syncer4.h"
#include "TaskManagerDoubles.h"
#include "Worker4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// One expected outcome: the code given to HandleError, the action it must return, and whether that
// same code must then appear among the statuses the recording UI received.
struct Row {
    int code;
    int action;
    bool reported;
};

// Copies the UI's recorded statuses once and searches them linearly, so the answer holds for any
// call made before this one.
bool Reported(const RecordingUi& ui, int code) {
    const std::vector<int> sent = ui.Statuses();
    return std::find(sent.begin(), sent.end(), code) != sent.end();
}

// Every row gets its own setup and worker, so no earlier row's count of failures can change the
// result; the table pins what a single call does. Both 0 and a positive code are included, and the
// last two rows are expected to abort without a report.
TEST(WorkerErrorTable, EachOutcomeHasItsActionAndReport) {
    const Row rows[] = {
        {0, Worker4::ACTION_DONE, false},  // nothing was shown: nothing to clear
        {-SYNC_ERR_INTERRUPTED, Worker4::ACTION_TAKE_AGAIN, false},
        {-SYNC_ERR_IO, Worker4::ACTION_RETRY, false},  // the grace time first
        {-SYNC_ERR_SYSTEM, Worker4::ACTION_RETRY, false},
        {-SYNC_ERR_INVALID_ARG, Worker4::ACTION_ABORT, false},
        {-SYNC_ERR_PROTOCOL, Worker4::ACTION_ABORT, false},
        {-SYNC_ERR_AUTH, Worker4::ACTION_RETRY_LATE, true},
        {-SYNC_ERR_SERVER, Worker4::ACTION_RETRY, false},
        {-SYNC_ERR_CONFLICT, Worker4::ACTION_ABORT, false},
        {-SYNC_ERR_TIMEOUT, Worker4::ACTION_RETRY, false},
        {-SYNC_ERR_VERSION, Worker4::ACTION_RETRY_LATE, true},
        {-SYNC_ERR_NO_ENTRY, Worker4::ACTION_ABORT, false},
        {-SYNC_ERR_BAD_USER, Worker4::ACTION_ABORT, false},
        {-SYNC_ERR_BAD_PASSWORD, Worker4::ACTION_ABORT, false},
        {-SYNC_ERR_DISABLED, Worker4::ACTION_RETRY_LATE, true},
        {-SYNC_ERR_QUOTA, Worker4::ACTION_RETRY_REPORTED, true},
        {-SYNC_ERR_DISK_FULL, Worker4::ACTION_RETRY_REPORTED, true},
        {-SYNC_ERR_FOLDER_MISSING, Worker4::ACTION_RETRY_REPORTED, true},
        {-18, Worker4::ACTION_ABORT, false},
        {1, Worker4::ACTION_ABORT, false},
    };
    for (const Row& row : rows) {
        ManagerSetup setup(1);
        TaskContext context;
        Worker4 worker(setup.manager(), context, 4);
        // Streaming the code into the failure message names the row that broke, since all rows
        // share one test.
        EXPECT_EQ(worker.HandleError(row.code), row.action) << row.code;
        EXPECT_EQ(Reported(setup.ui, row.code), row.reported) << row.code;
    }
}

// The attempt limit of 100 keeps setting aside out of reach, so only the run of system errors
// matters: calls one to three retry quietly, and calls four and five are reported retries.
TEST(WorkerErrorTable, SystemErrorsInARowBecomeReportedRetries) {
    ManagerSetup setup(1, nullptr, "max_event_attempts=100\n");
    TaskContext context;
    Worker4 worker(setup.manager(), context, 4);
    const int expected[] = {Worker4::ACTION_RETRY, Worker4::ACTION_RETRY, Worker4::ACTION_RETRY,
                            Worker4::ACTION_RETRY_REPORTED, Worker4::ACTION_RETRY_REPORTED};
    for (int action : expected) EXPECT_EQ(worker.HandleError(-SYNC_ERR_SYSTEM), action);
    // Any other outcome starts the run anew.
    EXPECT_EQ(worker.HandleError(-SYNC_ERR_SERVER), Worker4::ACTION_RETRY);
    EXPECT_EQ(worker.HandleError(-SYNC_ERR_SYSTEM), Worker4::ACTION_RETRY);
}

// With a limit of 3, the counting failures are the system error, the protocol error and the final
// interruption: the third one returns SET_ASIDE where a lone interruption would return TAKE_AGAIN.
// The ten IO errors in between never move the count.
TEST(WorkerErrorTable, AnEventFailingWithoutProgressIsSetAsideAtTheLimit) {
    ManagerSetup setup(1, nullptr, "max_event_attempts=3\n");
    TaskContext context;
    Worker4 worker(setup.manager(), context, 4);
    EXPECT_EQ(worker.HandleError(-SYNC_ERR_SYSTEM), Worker4::ACTION_RETRY);
    EXPECT_EQ(worker.HandleError(-SYNC_ERR_PROTOCOL), Worker4::ACTION_ABORT);
    // Connection trouble is not the event's fault: it never counts.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(worker.HandleError(-SYNC_ERR_IO), Worker4::ACTION_RETRY);
    EXPECT_EQ(worker.HandleError(-SYNC_ERR_INTERRUPTED), Worker4::ACTION_SET_ASIDE);
}

TEST(WorkerErrorTable, AConnectionLossOnceReportedIsRetriedLate) {
    // A grace time of zero means the second IO error is already past it, so that error is
    // reported, retried late, and leaves the worker disconnected.
    ManagerSetup setup(1, nullptr, "disconnect_grace_ms=0\n");
    TaskContext context;
    Worker4 worker(setup.manager(), context, 4);
    EXPECT_EQ(worker.HandleError(-SYNC_ERR_IO), Worker4::ACTION_RETRY);
    EXPECT_EQ(worker.HandleError(-SYNC_ERR_IO), Worker4::ACTION_RETRY_LATE);
    EXPECT_TRUE(Reported(setup.ui, -SYNC_ERR_IO));
    EXPECT_FALSE(worker.IsConnected());
}

// This table differs from the worker's: success means PROCESS, an interruption is retried late,
// and quota, disk-full and missing-folder errors abort without a report.
TEST(SyncerErrorTable, EachOutcomeHasItsActionAndReport) {
    const Row rows[] = {
        {0, Syncer4::ACTION_PROCESS, false},
        {-SYNC_ERR_INTERRUPTED, Syncer4::ACTION_RETRY_LATE, false},
        {-SYNC_ERR_IO, Syncer4::ACTION_RETRY, false},
        {-SYNC_ERR_SYSTEM, Syncer4::ACTION_RETRY, false},
        {-SYNC_ERR_INVALID_ARG, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_PROTOCOL, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_AUTH, Syncer4::ACTION_RETRY_LATE, true},
        {-SYNC_ERR_SERVER, Syncer4::ACTION_RETRY, false},
        {-SYNC_ERR_CONFLICT, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_TIMEOUT, Syncer4::ACTION_RETRY, false},
        {-SYNC_ERR_VERSION, Syncer4::ACTION_RETRY_LATE, true},
        {-SYNC_ERR_NO_ENTRY, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_BAD_USER, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_BAD_PASSWORD, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_DISABLED, Syncer4::ACTION_RETRY_LATE, true},
        {-SYNC_ERR_QUOTA, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_DISK_FULL, Syncer4::ACTION_ABORT, false},
        {-SYNC_ERR_FOLDER_MISSING, Syncer4::ACTION_ABORT, false},
        {1, Syncer4::ACTION_ABORT, false},
    };
    for (const Row& row : rows) {
        ManagerSetup setup(1);
        Syncer4 syncer(setup.manager(), 4);
        EXPECT_EQ(syncer.HandleError(row.code), row.action) << row.code;
        EXPECT_EQ(Reported(setup.ui, row.code), row.reported) << row.code;
    }
}

TEST(SyncerErrorTable, AReportedConnectionLossIsPulledAgainLate) {
    ManagerSetup setup(1, nullptr, "disconnect_grace_ms=0\n");
    Syncer4 syncer(setup.manager(), 4);
    EXPECT_EQ(syncer.HandleError(-SYNC_ERR_TIMEOUT), Syncer4::ACTION_RETRY);
    // With zero grace, an IO error that follows a timeout is expected as a late retry, not a short
    // one.
    EXPECT_EQ(syncer.HandleError(-SYNC_ERR_IO), Syncer4::ACTION_RETRY_LATE);
    // A lasting error is passed on once, and again after a resume.
    EXPECT_EQ(syncer.NotifyUI(-SYNC_ERR_AUTH), 1);
    EXPECT_EQ(syncer.NotifyUI(-SYNC_ERR_AUTH), 0);
    syncer.Resume();
    EXPECT_EQ(syncer.NotifyUI(-SYNC_ERR_AUTH), 1);
}

}  // namespace
