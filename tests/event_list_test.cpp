#include "EventList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Event Make(int32_t type, uint32_t flags, uint64_t sync_id, const std::string& path,
           const std::string& new_path = std::string()) {
    Event event;
    event.type = type;
    event.flags = flags;
    event.sync_id = sync_id;
    event.path = path;
    event.new_path = new_path;
    return event;
}

std::vector<std::string> Drain(EventList& list) {
    std::vector<std::string> order;
    Event event;
    while (list.Pop(event) == 0) order.push_back(EventTypeName(event.type) + std::string(" ") + event.path);
    return order;
}

TEST(EventList, NewerEventTakesThePlaceOfTheQueuedOne) {
    EventList list(4096);
    Event replaced;
    EXPECT_TRUE(list.Push(Make(EV_ADD, 0, 0, "/a"), replaced));
    EXPECT_TRUE(list.Push(Make(EV_MODIFY, 0, 0, "/b"), replaced));
    EXPECT_FALSE(list.Push(Make(EV_REMOVE, EV_FLAG_SERVER, 9, "/a"), replaced));
    EXPECT_EQ(replaced.type, EV_ADD);
    EXPECT_EQ(list.Size(), 2);
    EXPECT_EQ(Drain(list), (std::vector<std::string>{"EV_REMOVE /a", "EV_MODIFY /b"}));
}

TEST(EventList, RenameIsKeyedByItsSourcePath) {
    EventList list(4096);
    EXPECT_TRUE(list.Push(Make(EV_RENAME, 0, 0, "/a", "/b")));
    EXPECT_TRUE(list.Push(Make(EV_ADD, 0, 0, "/b")));
    EXPECT_FALSE(list.Push(Make(EV_ADD, 0, 0, "/a")));
    EXPECT_EQ(Drain(list), (std::vector<std::string>{"EV_ADD /a", "EV_ADD /b"}));
}

TEST(EventList, PopByPathKeepsTheOrderOfTheRest) {
    EventList list(4096);
    for (const char* path : {"/1", "/2", "/3"}) list.Push(Make(EV_ADD, 0, 0, path));
    Event event;
    ASSERT_EQ(list.Pop("/2", event), 0);
    EXPECT_EQ(event.path, "/2");
    EXPECT_EQ(list.Pop("/2", event), -1);
    // The popped path may be queued again, at the tail.
    EXPECT_TRUE(list.Push(Make(EV_MODIFY, 0, 0, "/2")));
    EXPECT_EQ(Drain(list), (std::vector<std::string>{"EV_ADD /1", "EV_ADD /3", "EV_MODIFY /2"}));
}

TEST(EventList, PopOnEmptyLeavesTheOutputAlone) {
    EventList list(4096);
    Event event = Make(EV_MODIFY, 0, 5, "/keep");
    EXPECT_EQ(list.Pop(event), -1);
    EXPECT_EQ(list.Pop("/keep", event), -1);
    EXPECT_EQ(event.path, "/keep");
    EXPECT_EQ(event.type, EV_MODIFY);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(EventList, ClearDropsEverythingAndTheIndex) {
    EventList list(4096);
    list.Push(Make(EV_ADD, 0, 0, "/a"));
    list.Clear();
    EXPECT_EQ(list.Size(), 0);
    EXPECT_FALSE(list.Contains("/a"));
    EXPECT_TRUE(list.Push(Make(EV_ADD, 0, 0, "/a")));
}

}  // namespace
