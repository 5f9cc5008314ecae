// The kill -9 torture run's source of changes: random creates, appends,
// rewrites, renames, deletes, mkdirs and rmdirs on the share (through the
// test server's subcommands) or in the watch folder, from one seed, so a
// run's choices can be replayed.
//
// Every file content it writes starts with a line naming the path and the
// version ("torture v12 /d1/f3.bin"), and the content's checksum is kept:
// a file whose content is in no version it wrote is torn.
#pragma once

#include "SyncFixture.h"

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>

enum class TortureSide { kShare, kLocal };

class TortureMutator {
public:
    TortureMutator(SyncFixture& sync, uint64_t seed);

    // One random change on |side|; what it did, for the run's log.
    std::string Step(TortureSide side);

    // Whether |content| is a whole version that was written.
    bool IsWritten(const std::string& content) const;

    std::mt19937_64& random() { return random_; }
    // Changes carried out, and those the server refused (a move onto an
    // existing name, say).
    size_t changes() const { return changes_; }
    size_t refused() const { return refused_; }

private:
    enum class Kind { kCreate, kAppend, kRewrite, kRename, kDelete, kMkdir, kRmdir };

    struct Entries {
        std::vector<std::string> files;
        std::vector<std::string> dirs;  // "/" first
    };

    std::string Root(TortureSide side) const;
    Entries List(TortureSide side) const;
    Kind PickKind();
    std::string NewName(const std::string& dir, bool directory);
    size_t PickSize();
    // A fresh version for |path|: header and random body of |size| bytes.
    std::string MakeContent(const std::string& path, size_t size);
    std::string RandomBytes(size_t size);
    void Remember(const std::string& content);

    std::string Apply(TortureSide side, Kind kind, const Entries& entries);
    std::string WriteFile(TortureSide side, const std::string& path, const std::string& content, bool append_only,
                          size_t old_size);
    bool ShareCommand(const std::vector<std::string>& args);

    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random_)];
    }

    SyncFixture& sync_;
    std::mt19937_64 random_;
    uint64_t version_ = 0;
    size_t changes_ = 0;
    size_t refused_ = 0;
    // Checksum and length of every content written.
    std::set<std::pair<uint64_t, size_t>> written_;
};

// FNV-1a over the bytes: the versions' fingerprint.
uint64_t TortureChecksum(const std::string& bytes);
