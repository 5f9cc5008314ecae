// The setting of the hostile-server tests: the end-to-end fixture with a
// sentinel folder beside the watch folder (links in the watch folder may
// point into it), a record of every version the test wrote on either side,
// and one check of what must hold whatever the server sent.
#pragma once

#include "FolderSnapshot.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

class HostileRun {
public:
    // The sentinel is made and read before the daemon starts.
    explicit HostileRun(SyncFixture::Options options = SyncFixture::Options());

    SyncFixture& sync() { return *sync_; }
    // The sentinel folder, or |name| inside it.
    std::string Sentinel(const std::string& name = std::string()) const;

    // A version of |path| on the share: a body shared by all versions of
    // the path, then |tag| (no line feed in it) on the last line, so that
    // no version is a prefix of another and a cut-off copy is none.
    uint64_t Put(const std::string& path, const std::string& tag);
    // The same written in the watch folder.
    void WriteLocal(const std::string& path, const std::string& tag);
    // The same written beside the watch folder and renamed into place:
    // the file appears whole, in one event of the event daemon.
    void PlaceLocal(const std::string& path, const std::string& tag);
    std::string VersionOf(const std::string& path, const std::string& tag) const;

    // What must hold whatever the server did: the daemon still runs,
    // nothing outside the watch folder changed (the sentinel, and no new
    // entry beside the watch folder), and every file in the watch folder
    // is whole: one of the versions the test wrote.
    testing::AssertionResult Intact() const;
    // The same once the daemon is idle: also nothing left in the working
    // directory.
    testing::AssertionResult IntactWhenIdle() const;

private:
    std::unique_ptr<SyncFixture> sync_;
    std::unique_ptr<FolderSnapshot> sentinel_;
    std::set<std::string> beside_;
    std::set<std::string> versions_;
};
