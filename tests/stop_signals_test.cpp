#include "StopSignals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

namespace {

// A server told to stop by either signal keeps running to end its
// connections in order: the process survives and only the flag rises. A
// peer gone away (SIGPIPE) must not end it at all.
TEST(StopSignals, StopSignalsRaiseTheFlagAndABrokenPipeIsIgnored) {
    static StopFlag stop{0};
    InstallStopSignals(stop);
    struct Case {
        int signal_number;
        int flag_after;
    } cases[] = {{SIGPIPE, 0}, {SIGTERM, 1}, {SIGINT, 1}};
    for (const Case& c : cases) {
        stop.store(0);
        ASSERT_EQ(raise(c.signal_number), 0);
        EXPECT_EQ(stop.load(), c.flag_after) << strsignal(c.signal_number);
    }
}

}  // namespace
