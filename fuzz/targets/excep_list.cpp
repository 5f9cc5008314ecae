// excep.list, read back at start-up: every list it accepts is written and
// read again to the same entries, as the task manager does between runs.
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "ExcepList.h"

namespace {

// Walks both entry sequences in step, so it relies on both lists iterating their entries in the
// same order. Sizes are compared first, so it++ never passes b's end. Only path, type, flags and
// sync_id are compared.
bool SameEntries(const ExcepList& a, const ExcepList& b) {
    if (a.Entries().size() != b.Entries().size()) return false;
    auto it = b.Entries().begin();
    for (const auto& entry : a.Entries()) {
        const Event& x = entry.second;
        const Event& y = (it++)->second;
        if (x.path != y.path || x.type != y.type || x.flags != y.flags || x.sync_id != y.sync_id) return false;
    }
    return true;
}

Event MakeEvent(int32_t type, uint32_t flags, uint64_t sync_id, const std::string& path) {
    Event event;
    event.type = type;
    event.flags = flags;
    event.sync_id = sync_id;
    event.path = path;
    return event;
}

// The seed bytes come from the list's own writer, so they are in the form that read must accept.
std::string Written(const std::vector<Event>& events) {
    ExcepList list;
    for (const Event& event : events) list.Set(event);
    const std::string path = FuzzScratchPath("seed.list");
    if (list.write(path) != 0) FuzzFail("cannot write the seed list");
    return FuzzReadFile(path);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchPath("excep.list");
    FuzzWriteFile(path, data, size);
    ExcepList list;
    // A refused file must leave nothing behind: partial entries kept here would show up as if they
    // had been read.
    if (list.read(path) != 0) {
        FUZZ_CHECK(list.IsEmpty(), "a refused list kept %zu entries", list.Entries().size());
        return 1;
    }
    // The copy goes to its own path. Writing it and reading it back must both succeed and give the
    // same entries.
    const std::string copy = FuzzScratchPath("excep.list.copy");
    FUZZ_CHECK(list.write(copy) == 0, "cannot write the list back");
    ExcepList again;
    FUZZ_CHECK(again.read(copy) == 0, "the written list is refused");
    FUZZ_CHECK(SameEntries(list, again), "the written list reads back different");
    return 0;
}

std::vector<FuzzSeed> FuzzSeeds() {
    return {
        {"valid-written",
         Written({MakeEvent(EV_ADD, EV_FLAG_SERVER, 42, "/docs/a b.txt"),
                  MakeEvent(EV_REMOVE, EV_FLAG_DIR | EV_FLAG_EXCEPTION, 0, "/old dir"),
                  MakeEvent(EV_MODIFY, 0, UINT64_MAX, "/\xc3\xa9t\xc3\xa9")}),
         true},
        {"valid-empty", "", true},
        {"valid-last-line-wins", "1 0 1 /a\n3 2 9 /a\n", true},
        {"valid-no-final-newline", "2 1 7 /dir", true},
        {"bad-type", "5 0 0 /a\n", false},
        {"bad-type-zero", "0 0 0 /a\n", false},
        {"bad-dotdot", "1 0 0 /../etc/passwd\n", false},
        {"bad-relative", "1 0 0 a\n", false},
        {"bad-flags-overflow", "1 4294967296 0 /a\n", false},
        {"bad-syncid-overflow", "1 0 18446744073709551616 /a\n", false},
        {"bad-missing-field", "1 0 /a\n", false},
        {"bad-long-line", "1 0 0 /" + std::string(9000, 'x') + "\n", false},
    };
}
