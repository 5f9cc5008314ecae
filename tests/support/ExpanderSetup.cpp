/*
 * Builds an expander fixture over ManagerSetup: the constructor opens the event database in the
 * setup's folder and then creates the expander, and the destructor undoes both in reverse. Db
 * helpers write database rows, Disk helpers create entries on disk, Rescan and Expand run one
 * request directly, and Drain turns what the expander queued into short strings that tests
 * compare.
 */
#include "ExpanderSetup.h"

#include "FileEventDB.h"
#include "FileOp.h"
#include "FileStatusDB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

// Sync id that EventText takes as marking the expander's own download on a server modify event.
constexpr uint64_t kExpanderDownloadSyncId = UINT64_MAX;

}  // namespace

ExpanderSetup::ExpanderSetup() {
    EXPECT_EQ(FileEventDB::initialize(setup.dir() / "db/event-db.sqlite"), 0);
    expander_ = std::make_unique<Expander>(&setup.manager(), setup.watch());
}

// The expander is destroyed before the database, so it never outlives it.
ExpanderSetup::~ExpanderSetup() {
    expander_.reset();
    FileEventDB::destroy();
}

// Committed kLongAfterSeconds after mtime with no checksum: mtime 1700 gives a signature file
// timed 5300.
void ExpanderSetup::DbFile(const std::string& path, uint32_t mtime, uint64_t size) {
    DbSyncedFile(path, mtime, size, std::string(), static_cast<int64_t>(mtime) + kLongAfterSeconds);
}

void ExpanderSetup::DbSyncedFile(const std::string& path, uint32_t mtime, uint64_t size, const std::string& checksum,
                                 int64_t committed) {
    ClientFileEventInfo info;
    info.path = path;
    info.fileType = 0;
    info.isExist = 1;
    info.syncID = 1;
    info.fileModTime = mtime;
    info.fileSize = size;
    info.fileCheckSum = checksum;
    // Signature files are numbered per fixture (signatures/1, signatures/2, ...), so rows never
    // share one; the file's access and modification times are both set to committed.
    if (committed != kNoSignature) {
        const std::string folder = setup.dir() / "signatures";
        // An ASSERT failure returns from this helper only; the calling test goes on unless it
        // checks for fatal failures.
        ASSERT_EQ(FSMKDir(folder, true), 0);
        info.signPath = folder + "/" + std::to_string(++signatures_);
        WriteFileText(info.signPath, "signature");
        ASSERT_EQ(FSUTime(info.signPath, committed, committed), 0) << info.signPath;
    }
    ASSERT_EQ(FileEventDB::setEventInfo(info), 0) << path;
}

void ExpanderSetup::DbDir(const std::string& path) {
    ClientFileEventInfo info;
    info.path = path;
    // fileType 1 marks a directory row; file rows use 0.
    info.fileType = 1;
    info.isExist = 1;
    info.syncID = 1;
    ASSERT_EQ(FileEventDB::setEventInfo(info), 0) << path;
}

void ExpanderSetup::DiskFile(const std::string& path, uint32_t mtime, uint64_t size) {
    const std::string full = Local(path);
    // The content is size copies of 'x'; the time is set after the write, which would otherwise
    // update it.
    WriteFileText(full, std::string(size, 'x'));
    ASSERT_EQ(FSUTime(full, mtime, mtime), 0) << full;
}

void ExpanderSetup::DiskDir(const std::string& path) {
    ASSERT_EQ(FSMKDir(Local(path), true), 0) << path;
}

// Rescan requests carry the rescan flag and may prefer download; Expand requests carry neither.
void ExpanderSetup::Rescan(const std::string& path, bool prefer_download) {
    expander_->ExpandEvent(ExpandRequest(path, true, prefer_download));
}

void ExpanderSetup::Expand(const std::string& path) { expander_->ExpandEvent(ExpandRequest(path, false)); }

ExpanderSetup::Queued ExpanderSetup::Drain() {
    const QueuedEvents queued = DrainQueues(setup);
    Queued texts;
    for (const Event& event : queued.local) texts.local.push_back(EventText(event));
    for (const Event& event : queued.server) texts.server.push_back(EventText(event));
    return texts;
}

// Cuts the watch prefix from each full path, so <watch>/a/b becomes /a/b.
std::vector<std::string> ExpanderSetup::NotSupported() const {
    std::vector<std::string> paths;
    for (const auto& [full_path, row] : setup.store.Rows()) {
        if (row.status == FSTAT_NOT_SUPPORTED) paths.push_back(full_path.substr(watch().size()));
    }
    return paths;
}

// kind is " dir " or a single space, so a file reads "upload /a" and a directory "upload dir /d";
// only local adds append their time.
std::string EventText(const Event& event) {
    const std::string kind = event.IsDir() ? " dir " : " ";
    if (event.IsServer()) {
        if (event.type == EV_MODIFY && event.sync_id == kExpanderDownloadSyncId) return "download" + kind + event.path;
        return "other" + kind + event.path;
    }
    switch (event.type) {
    case EV_MODIFY: return "upload" + kind + event.path;
    case EV_REMOVE: return "remove" + kind + event.path;
    case EV_ADD: return "add" + kind + event.path + " " + std::to_string(event.mtime);
    default: return "other" + kind + event.path;
    }
}

// Every request is a directory add with the expand flag; the rescan and prefer-download flags are
// added on request.
Event ExpandRequest(const std::string& path, bool rescan, bool prefer_download) {
    Event event;
    event.type = EV_ADD;
    event.flags = EV_FLAG_DIR | EV_FLAG_EXPAND;
    if (rescan) event.flags |= EV_FLAG_RESCAN;
    if (prefer_download) event.flags |= EV_FLAG_PREFER_DOWNLOAD;
    event.path = path;
    return event;
}
