/*
 * Checks that SFSysInfo takes max_pull_events and ui_port from client.conf, and that a missing,
 * zero, non-numeric or out-of-range value falls back to the defaults.
 */
#include "SFSysInfo.h"
#include "TestDir.h"

#include <gtest/gtest.h>

namespace {

TEST(WireSettings, EventCapAndUIPort) {
    struct Case {
        const char* conf;
        int max_events;
        int ui_port;
    } cases[] = {
        {"session=s\n", SFSysInfo::kDefaultMaxPullEvents, 7695},
        {"max_pull_events=500\nui_port=17695\n", 500, 17695},
        {"max_pull_events=0\nui_port=70000\n", SFSysInfo::kDefaultMaxPullEvents, 7695},
        {"max_pull_events=lots\n", SFSysInfo::kDefaultMaxPullEvents, 7695},
    };
    for (const Case& c : cases) {
        TestDir dir;
        SFSysInfo info(dir.Write("client.conf", c.conf));
        EXPECT_EQ(info.MaxPullEventsGet(), c.max_events) << c.conf;
        EXPECT_EQ(info.UIPortGet(), c.ui_port) << c.conf;
    }
}

}  // namespace
