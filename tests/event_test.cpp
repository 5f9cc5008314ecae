#include "Event.h"

#include <gtest/gtest.h>

namespace {

Event Make(int32_t type, uint32_t flags, uint64_t sync_id, const char* path, uint64_t size = 0,
           const char* hash = "", const char* new_path = "") {
    Event event;
    event.type = type;
    event.flags = flags;
    event.sync_id = sync_id;
    event.path = path;
    event.size = size;
    event.hash = hash;
    event.new_path = new_path;
    return event;
}

TEST(Event, TextForm) {
    struct Case {
        Event event;
        const char* text;
    } cases[] = {
        {Make(EV_ADD, EV_FLAG_SERVER, 77, "/a/b.txt", 12, "h"),
         "Event<EV_ADD>: [77] /a/b.txt (server,file) size = 12, hash = h"},
        {Make(EV_REMOVE, EV_FLAG_DIR, 0, "/d"), "Event<EV_REMOVE>: [0] /d (local,dir)"},
        {Make(EV_RENAME, 0, 0, "/x", 0, "", "/y"), "Event<EV_RENAME>: from '/x', to '/y' size = 0, hash = "},
        {Make(EV_MODIFY, EV_FLAG_DIR | EV_FLAG_EXPAND, UINT64_MAX, "/e"),
         "Event<EV_MODIFY>: [18446744073709551615] /e (local,dir,expand)"},
        {Event(), "Event<EV_EMPTY>: [0]  (local,file) size = 0, hash = "},
    };
    for (const Case& c : cases) EXPECT_EQ(c.event.toString(), c.text);
}

}  // namespace
