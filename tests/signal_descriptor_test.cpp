#include "SignalDescriptor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <vector>

namespace {

bool Readable(int fd) {
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

// A signal in the set does not end the process: it waits on the
// descriptor until taken, and is taken once.
TEST(SignalDescriptor, TakesEachSignalOfItsSetOnce) {
    SignalDescriptor signals;
    ASSERT_TRUE(signals.Open({SIGUSR1, SIGUSR2}));
    EXPECT_FALSE(Readable(signals.fd()));
    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_TRUE(Readable(signals.fd()));
    std::vector<int> taken = signals.Take();
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_FALSE(Readable(signals.fd()));
    EXPECT_TRUE(signals.Take().empty());
}

}  // namespace
