// The rule by which outcomes reach the UI: each new error once, a lost
// connection only after the grace time.
#include "ErrorCodes.h"
#include "ErrorNotifier.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int kGraceMs = 30000;

class ErrorNotifierTest : public ::testing::Test {
protected:
    ErrorNotifierTest()
        : notifier_(kGraceMs, [this](int code) { reported_.push_back(code); }, status_, [this] { return now_; }) {}

    int64_t now_ = 1000000;
    std::vector<int> reported_;
    ConnectionStatus status_;
    ErrorNotifier notifier_;
};

TEST_F(ErrorNotifierTest, AConnectionLossIsQuietForTheGraceTimeThenReportedEachTime) {
    status_.Set(ConnectionStatus::STATE_CONNECTED);
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_IO), 0);
    now_ += kGraceMs - 1;
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_TIMEOUT), 0);  // the UI knows one kind
    EXPECT_TRUE(reported_.empty());
    EXPECT_TRUE(status_.IsConnected());

    now_ += 1;
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_IO), 1);
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_IO), 1);
    EXPECT_EQ(reported_, (std::vector<int>{-SYNC_ERR_IO, -SYNC_ERR_IO}));
    EXPECT_EQ(status_.Get(), ConnectionStatus::STATE_DISCONNECTED);

    // Back: the success clears the UI's error.
    EXPECT_EQ(notifier_.Notify(0), 1);
    EXPECT_EQ(reported_.back(), 0);
}

TEST_F(ErrorNotifierTest, OtherErrorsAreReportedOnceUntilTheyChangeOrAResume) {
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_AUTH), 1);
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_AUTH), 0);
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_DISK_FULL), 1);
    notifier_.Reset();
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_DISK_FULL), 1);
    EXPECT_EQ(reported_, (std::vector<int>{-SYNC_ERR_AUTH, -SYNC_ERR_DISK_FULL, -SYNC_ERR_DISK_FULL}));
}

// A resume resets from the main thread while the loop notifies (the thread
// sanitizer run catches a reset that touches the loop's state).
TEST_F(ErrorNotifierTest, AResetFromAnotherThreadTakesEffectAtTheNextNotify) {
    constexpr int kRounds = 2000;
    std::thread resumer([this] {
        for (int i = 0; i < kRounds; ++i) notifier_.Reset();
    });
    for (int i = 0; i < kRounds; ++i) notifier_.Notify(-SYNC_ERR_AUTH);
    resumer.join();

    // A reset that came after the loop's last notify still counts once.
    notifier_.Notify(-SYNC_ERR_AUTH);
    reported_.clear();
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_AUTH), 0);
    notifier_.Reset();
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_AUTH), 1);
    EXPECT_EQ(reported_, std::vector<int>{-SYNC_ERR_AUTH});
}

TEST_F(ErrorNotifierTest, ABriefOutageBetweenSuccessesIsNeverShown) {
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_IO), 0);
    now_ += 10000;
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_IO), 0);
    // The success is passed on (the task manager ignores it when nothing
    // was shown before).
    EXPECT_EQ(notifier_.Notify(0), 1);
    EXPECT_EQ(reported_, std::vector<int>{0});
    // A new outage starts its own grace time.
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_IO), 0);
    now_ += kGraceMs - 1;
    EXPECT_EQ(notifier_.Notify(-SYNC_ERR_IO), 0);
}

}  // namespace
