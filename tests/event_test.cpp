#include "Event.h"
#include "EventList.h"

#include <gtest/gtest.h>

namespace {

Event Make(int32_t type, uint32_t flags, uint64_t sync_id, const std::string& path, uint64_t size = 0,
           const std::string& hash = std::string(), const std::string& new_path = std::string()) {
    Event event;
    event.type = type;
    event.flags = flags;
    event.syncId = sync_id;
    event.path = path;
    event.size = size;
    event.hash = hash;
    event.newPath = new_path;
    return event;
}

struct TextCase {
    const char* name;
    Event event;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class EventText : public ::testing::TestWithParam<TextCase> {};

TEST_P(EventText, ReadsAsLogged) { EXPECT_EQ(GetParam().event.toString(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, EventText,
    ::testing::Values(
        TextCase{"server_file_add", Make(EV_ADD, EVENT_FLAG_SERVER, 77, "/a/b.txt", 12, "h"),
                 "Event<EV_ADD>: [77] /a/b.txt (server,file) size = 12, hash = h"},
        TextCase{"local_dir_has_no_size", Make(EV_REMOVE, EVENT_FLAG_DIRECTORY, 0, "/d"),
                 "Event<EV_REMOVE>: [0] /d (local,dir)"},
        TextCase{"rename_of_file_ends_with_empty_hash", Make(EV_RENAME, 0, 0, "/x", 0, "", "/y"),
                 "Event<EV_RENAME>: from '/x', to '/y' size = 0, hash = "},
        TextCase{"rename_of_dir", Make(EV_RENAME, EVENT_FLAG_DIRECTORY, 0, "/x", 0, "", "/y"),
                 "Event<EV_RENAME>: from '/x', to '/y'"},
        TextCase{"all_ones_sync_id", Make(EV_MODIFY, EVENT_FLAG_SERVER, EVENT_SYNC_ID_ANY, "/f", 3, "c"),
                 "Event<EV_MODIFY>: [18446744073709551615] /f (server,file) size = 3, hash = c"},
        TextCase{"rescan_request",
                 Make(EV_ADD, EVENT_FLAG_DIRECTORY | EVENT_FLAG_EXPAND | EVENT_FLAG_RESCAN, 0, "/"),
                 "Event<EV_ADD>: [0] / (local,dir,expand)"},
        TextCase{"empty_event", Event(), "Event<EV_EMPTY>: [0]  (local,file) size = 0, hash = "}));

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
    EXPECT_FALSE(list.Push(Make(EV_REMOVE, EVENT_FLAG_SERVER, 9, "/a"), replaced));
    EXPECT_EQ(replaced.type, EV_ADD);
    EXPECT_EQ(list.Size(), 2);
    EXPECT_EQ(Drain(list), (std::vector<std::string>{"EV_REMOVE /a", "EV_MODIFY /b"}));
}

TEST(EventList, RenameIsKeyedByItsSourcePath) {
    EventList list(4096);
    EXPECT_TRUE(list.Push(Make(EV_RENAME, 0, 0, "/a", 0, "", "/b")));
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
