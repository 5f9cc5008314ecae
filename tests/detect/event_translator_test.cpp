// Records of the event daemon turned into local events, rescans and error
// reports, for a watch folder W in a temporary folder.
#include "DaemonStartup.h"
#include "DetectorDoubles.h"
#include "ErrorCodes.h"
#include "EventTranslator.h"
#include "FileEventDB.h"
#include "KfsEvent.h"
#include "LogCapture.h"
#include "SignMgr.h"
#include "SyncPath.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kDirMode = 040755;
// Socket and directory modes share the directory type bit, so checking that bit alone would take a
// socket for a directory. The socket row in the table expects a plain EV_ADD.
constexpr uint32_t kSocketMode = 0140755;

// Sets only the mode and inode of the file information. The inode matters in the resource-fork
// test, which looks the file up by it.
kfs_event_arg_finfo Info(uint32_t mode, uint64_t ino = 0) {
    kfs_event_arg_finfo info;
    info.mode = mode;
    info.ino = ino;
    return info;
}

// A record with one path and its file information, the shape of create, delete and change records.
std::string One(uint32_t type, const std::string& path, uint32_t mode = kFileMode, uint64_t ino = 0) {
    return KfsRecordWriter(type, 9).AddString(path).AddFinfo(Info(mode, ino)).Finish();
}

// A record with two path-and-information pairs, as renames and exchanges carry. The modes are
// separate because a move in is judged by the second information.
std::string Two(uint32_t type, const std::string& from, const std::string& to, uint32_t mode = kFileMode,
                uint32_t second_mode = kFileMode) {
    return KfsRecordWriter(type, 9)
        .AddString(from)
        .AddFinfo(Info(mode))
        .AddString(to)
        .AddFinfo(Info(second_mode))
        .Finish();
}

// Every call the translator made, in a form a table compares.
std::vector<std::string> Render(const std::vector<RecordingEventSink::Call>& calls) {
    std::vector<std::string> texts;
    for (const auto& call : calls) {
        // Pushed events print through Describe, and unsupported ones get a prefix. Rescans print
        // with "full" when asked, and errors print by their code, so each table row lists the
        // calls as text in the order they were made.
        switch (call.kind) {
            case RecordingEventSink::Call::kPush: texts.push_back(Describe(call.event)); break;
            case RecordingEventSink::Call::kRescan: texts.push_back(call.full ? "rescan full" : "rescan"); break;
            case RecordingEventSink::Call::kError: texts.push_back("error " + std::to_string(call.code)); break;
            case RecordingEventSink::Call::kUnsupported:
                texts.push_back("unsupported " + Describe(call.event));
                break;
        }
    }
    return texts;
}

class TranslatorTest : public ::testing::Test {
protected:
    // watch_ is created here, but work_ only names a path; the working directory exists once a
    // test or the translator makes it. kWorkingDirectoryName is appended without a separator, so
    // it carries its own leading slash.
    TranslatorTest() : watch_(dir_ / "w"), work_(watch_ + kWorkingDirectoryName) {
        mkdir(watch_.c_str(), 0755);
        translator_.SetWatchPath(watch_);
    }

    std::vector<std::string> Handle(const std::string& record) {
        // Clearing first means the returned calls come from this one record only.
        sink_.Clear();
        translator_.HandleRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size());
        return Render(sink_.Calls());
    }

    // Declared before watch_ and work_, which are initialized from it in declaration order.
    TestDir dir_;
    const std::string watch_;
    const std::string work_;
    RecordingEventSink sink_;
    EventTranslator translator_{sink_};
};

using Calls = std::vector<std::string>;

TEST_F(TranslatorTest, RecordsBecomeEventsRescansAndErrors) {
    // Debug level 7 lets the debug messages named in the table's log column be captured.
    LogCapture log("detector_debug=7\n");
    const std::string& w = watch_;
    const uint32_t dropped = FSE_CONTAINS_DROPPED_EVENTS;
    // logged is text expected somewhere in the log, or nullptr for no check. The log accumulates,
    // so a match may come from an earlier row.
    struct Case {
        const char* name;
        std::string record;
        Calls expected;
        const char* logged;
    } cases[] = {
        {"create file", One(FSE_CREATE_FILE, w + "/a.txt"), {"EV_ADD /a.txt"}, nullptr},
        {"sibling folder with the watch folder's name as prefix", One(FSE_CREATE_FILE, w + "x/a.txt"), {}, nullptr},
        {"create directory", One(FSE_CREATE_DIR, w + "/d", kDirMode), {"EV_ADD /d dir"}, nullptr},
        {"delete", One(FSE_DELETE, w + "/a"), {"EV_REMOVE /a"}, nullptr},
        {"attributes", One(FSE_STAT_CHANGED, w + "/a"), {"EV_MODIFY /a"}, nullptr},
        {"content", One(FSE_CONTENT_MODIFIED, w + "/a"), {"EV_MODIFY /a"}, nullptr},
        {"extended attribute", One(FSE_XATTR_MODIFIED, w + "/a"), {"EV_MODIFY /a"}, nullptr},
        {"ownership", One(FSE_CHOWN, w + "/a"), {}, nullptr},
        {"rename of a directory inside", Two(FSE_RENAME, w + "/a", w + "/b", kDirMode, kDirMode),
         {"EV_REMOVE /a dir", "EV_ADD /b dir,expand"}, "push rename TO event: Event<EV_ADD>: [0] /b (local,dir,expand)"},
        {"rename of a file inside", Two(FSE_RENAME, w + "/a", w + "/b"), {"EV_REMOVE /a", "EV_ADD /b"},
         "push rename FROM event: Event<EV_REMOVE>: [0] /a (local,file)"},
        {"directory moved in", Two(FSE_RENAME, "/", w + "/in", kDirMode, kDirMode), {"EV_ADD /in dir,expand"}, nullptr},
        {"moved in: the second information counts", Two(FSE_RENAME, "/elsewhere/x", w + "/in", 0, kDirMode),
         {"EV_ADD /in dir,expand"}, nullptr},
        {"file moved in", Two(FSE_RENAME, "/", w + "/in"), {"EV_ADD /in"}, nullptr},
        {"other kind from outside into the folder", Two(FSE_EXCHANGE, "/x", w + "/in"), {"EV_MODIFY /in"}, nullptr},
        {"moved out", Two(FSE_RENAME, w + "/x", "/"), {"EV_REMOVE /x"}, nullptr},
        {"other kind from the folder to outside", Two(FSE_EXCHANGE, w + "/x", "/y"), {"EV_MODIFY /x"}, nullptr},
        {"out of the watch altogether", Two(FSE_RENAME, "/a", "/b"), {}, "Translate: skipping out-of-watch events"},
        {"a worker's install from the working directory", Two(FSE_RENAME, work_ + "/3.temp", w + "/doc.txt"), {},
         "Translate: skipping working directory events"},
        {"a file written in the working directory", One(FSE_CREATE_FILE, work_ + "/4.temp"), {}, nullptr},
        {"moved into the working directory", Two(FSE_RENAME, w + "/doc.txt", work_ + "/x"), {"EV_REMOVE /doc.txt"},
         nullptr},
        {"a name that only begins like the working directory",
         One(FSE_CREATE_FILE, w + kWorkingDirectoryName + "2"), {std::string("EV_ADD ") + kWorkingDirectoryName + "2"},
         nullptr},
        {"the watch folder renamed", Two(FSE_RENAME, w, "/"), {"error -17"}, "Detect syncfolder miss!!"},
        {"the watch folder deleted", One(FSE_DELETE, w, kDirMode), {"error -17"}, nullptr},
        {"the watch folder's attributes", One(FSE_STAT_CHANGED, w, kDirMode), {}, nullptr},
        {"something renamed onto the watch folder", Two(FSE_RENAME, "/", w, kDirMode, kDirMode), {}, nullptr},
        {"bare events dropped", KfsRecordWriter(FSE_EVENTS_DROPPED, 0).Finish(), {"rescan"}, "issue rescan"},
        {"events dropped with a flag", KfsRecordWriter(FSE_EVENTS_DROPPED | FSE_COMBINED_EVENTS, 0).Finish(), {},
         nullptr},
        {"dropped under a directory", One(FSE_CREATE_DIR | dropped, w + "/d", kDirMode), {"EV_ADD /d dir,expand,rescan"},
         "Translate: events dropped under '/d', rescan directory."},
        {"dropped on a rename", Two(FSE_RENAME | dropped, w + "/a", w + "/b", kDirMode, kDirMode),
         {"EV_ADD /a dir,expand,rescan"}, nullptr},
        {"dropped under the watch folder itself", One(FSE_CREATE_DIR | dropped, w, kDirMode), {"rescan"}, nullptr},
        {"dropped for a resource fork", One(FSE_CONTENT_MODIFIED | dropped, w + "/pic.jpg/..namedfork/rsrc"), {},
         "Translate: events dropped for resource fork. (/pic.jpg/..namedfork/rsrc)."},
        {"exchange of two files inside", Two(FSE_EXCHANGE, w + "/a", w + "/b"), {"EV_MODIFY /a -> /b", "EV_MODIFY /b"},
         "Translate: ignore modification event '/b' caused by exchangedata"},
        {"exchange with the working directory", Two(FSE_EXCHANGE, w + "/a", work_ + "/t"), {"EV_REMOVE /a"}, nullptr},
        {"a dot-dot component", One(FSE_CREATE_FILE, w + "/../etc/passwd"), {},
         "refusing a path that leaves the watch folder: '/../etc/passwd'"},
        {"renamed to a dot-dot path", Two(FSE_RENAME, w + "/a", w + "/d/../../x"), {}, nullptr},
        {"an empty component", One(FSE_CREATE_FILE, w + "//a"), {}, nullptr},
        {"a socket is not a directory", One(FSE_CREATE_FILE, w + "/s", kSocketMode), {"EV_ADD /s"}, nullptr},
        {"a rename with one path", One(FSE_RENAME, w + "/a"), {"EV_REMOVE /a"}, nullptr},
        {"a record without paths", KfsRecordWriter(FSE_DELETE, 1).Finish(), {}, nullptr},
    };
    // Rows run in order against one translator, so any state it keeps between records carries from
    // row to row.
    for (const Case& c : cases) {
        EXPECT_EQ(Handle(c.record), c.expected) << c.name;
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << c.logged;
        }
    }
    // At least one row logs at the critical level, without the check pinning down which.
    EXPECT_NE(log.text().find("[CRIT] detector-bsd("), std::string::npos);
}

TEST_F(TranslatorTest, UndecodableRecordsAreSkippedAndTheRunGoesOn) {
    LogCapture log;
    const uint32_t short_value = 1;
    // An INT64 argument only 4 bytes long and a 1-byte raw argument each fail to decode. Nothing
    // is called, and a fatal message is logged.
    EXPECT_EQ(Handle(KfsRecordWriter(FSE_CREATE_FILE, 1)
                         .AddString(watch_ + "/a")
                         .AddArgument(FSE_ARG_INT64, &short_value, 4)
                         .Finish()),
              Calls{});
    EXPECT_EQ(Handle(KfsRecordWriter(FSE_CREATE_FILE, 1).AddString(watch_ + "/a").AddArgument(FSE_ARG_RAW, "x", 1).Finish()),
              Calls{});
    EXPECT_NE(log.text().find("Fatal: failed to parse file system events"), std::string::npos);
    // A valid record right afterwards still becomes its event, so a decoding failure does not stop
    // the translator.
    EXPECT_EQ(Handle(One(FSE_CREATE_FILE, watch_ + "/b")), Calls{"EV_ADD /b"});
}

TEST_F(TranslatorTest, TheWorkingDirectoryIsRecreatedPrivateWhenItGoes) {
    for (uint32_t kind : {static_cast<uint32_t>(FSE_DELETE), static_cast<uint32_t>(FSE_RENAME)}) {
        // Removed first so that only the translator can bring it back. The first rmdir may find
        // nothing to remove.
        rmdir(work_.c_str());
        // A delete names the directory alone, while a rename moves it out to "/".
        const std::string record = kind == FSE_DELETE ? One(kind, work_, kDirMode) : Two(kind, work_, "/", kDirMode);
        EXPECT_EQ(Handle(record), Calls{});
        struct stat st;
        ASSERT_EQ(stat(work_.c_str(), &st), 0) << kind;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The directory is recreated with owner-only permissions, and neither record is pushed as
        // an event.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // An existing one left open by an older version is made private too.
    chmod(work_.c_str(), 0777);
    // A delete record naming the existing 0777 directory also sets it back to 0700.
    Handle(One(FSE_DELETE, work_, kDirMode));
    struct stat st;
    ASSERT_EQ(stat(work_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Something inside it going away is not the directory going.
    chmod(work_.c_str(), 0755);
    // A child's deletion leaves the directory and its 0755 mode alone.
    Handle(One(FSE_DELETE, work_ + "/x"));
    ASSERT_EQ(stat(work_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(TranslatorTest, AResourceForkChangeIsReportedOnItsFile) {
    LogCapture log("detector_debug=6\n");
    // The signature manager and event database are set up so the translator can look a file up by
    // inode.
    SignMgr::initialize(dir_ / "sign");
    ASSERT_EQ(FileEventDB::initialize(dir_ / "event-db.sqlite"), 0);
    ClientFileEventInfo row;
    row.path = "/pic.jpg";
    row.isExist = 1;
    ASSERT_EQ(FileEventDB::setEventInfo(row), 0);
    // Records /pic.jpg as existing with inode 4242.
    ASSERT_EQ(FileEventDB::setPathInode("/pic.jpg", 4242), 0);

    // The fork of /pic.jpg, with inode 4242, is reported as a modify of the file itself.
    EXPECT_EQ(Handle(One(FSE_CONTENT_MODIFIED, watch_ + "/pic.jpg/..namedfork/rsrc", kFileMode, 4242)),
              Calls{"EV_MODIFY /pic.jpg"});
    // Inode 4243 has no row, so nothing is pushed even though the path names /new.jpg.
    EXPECT_EQ(Handle(One(FSE_CONTENT_MODIFIED, watch_ + "/new.jpg/..namedfork/rsrc", kFileMode, 4243)), Calls{});
    EXPECT_NE(log.text().find("Translate: can't find actual path to access resource fork. ino = 4243"),
              std::string::npos);
    // The suffix alone is no fork: a folder of that name holds the file.
    EXPECT_EQ(Handle(One(FSE_CONTENT_MODIFIED, watch_ + "/..namedfork/rsrc", kFileMode, 4242)),
              Calls{"EV_MODIFY /..namedfork/rsrc"});
    FileEventDB::destroy();
}

TEST_F(TranslatorTest, PathTests) {
    // The watch folder itself and paths under it match. The name with an extra character, the
    // empty string and the name one character short do not, so matching works on whole components.
    EXPECT_TRUE(translator_.isFromWatch(watch_));
    EXPECT_TRUE(translator_.isFromWatch(watch_ + "/a"));
    EXPECT_FALSE(translator_.isFromWatch(watch_ + "a"));
    EXPECT_FALSE(translator_.isFromWatch(""));
    EXPECT_FALSE(translator_.isFromWatch(watch_.substr(0, watch_.size() - 1)));
    // The watch prefix is cut and the leading slash kept.
    EXPECT_EQ(translator_.GetRelativePath(watch_ + "/a/b"), "/a/b");
    // A fork path needs a file component before the fork suffix.
    EXPECT_TRUE(EventTranslator::isResourceForkPath("/a/..namedfork/rsrc"));
    EXPECT_FALSE(EventTranslator::isResourceForkPath("/..namedfork/rsrc"));
    // The working directory is matched on its exact name, not as a prefix.
    EXPECT_TRUE(EventTranslator::isFromWorkingDirectory(kWorkingDirectoryName));
    EXPECT_FALSE(EventTranslator::isFromWorkingDirectory("/.ZevolanWorkingDirectoryX"));
    // Not registered: nothing is in the watch.
    translator_.SetWatchPath("");
    // With no watch path set, even an empty path matches nothing, and "/" is outside too.
    EXPECT_EQ(Handle(One(FSE_RENAME, "")), Calls{});
    EXPECT_FALSE(translator_.isFromWatch("/"));
}

// Records built from pieces that matter (the folder, its working directory,
// outside paths, dot-dot, forks) in random kinds and orders: nothing pushed ever names the folder itself, a path
// outside it, the working directory, or a rename.
TEST_F(TranslatorTest, NoRecordPushesAnUnsafeEvent) {
    LogCapture log;
    // Seed 7 keeps the 3000 generated records the same on every run.
    std::mt19937 random(7);
    // The paths mix the folder, its children, a sibling sharing its prefix and dot-dot forms. They
    // also include the root, the empty string, the working directory, a fork, a doubled slash, an
    // outside path and a name with a newline.
    const std::vector<std::string> paths = {
        watch_, watch_ + "/a", watch_ + "/a/b", watch_ + "x", watch_ + "/..", watch_ + "/a/../..", "/", "",
        work_, work_ + "/t", watch_ + "/f/..namedfork/rsrc", watch_ + "//a", "/etc/passwd", watch_ + "/a\nb"};
    const uint32_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 999, 0x2003, 0x1003, 0x2007, 11};
    // A separate sink and translator skip Handle's clearing, so Pushed holds the events of all
    // rounds.
    RecordingEventSink sink;
    EventTranslator translator(sink);
    translator.SetWatchPath(watch_);
    for (int round = 0; round < 3000; ++round) {
        KfsRecordWriter writer(kinds[random() % std::size(kinds)], 1);
        // Zero to three arguments, each a random path or file information of either mode with
        // inode 0 to 2, so records with missing, unpaired or extra pieces arrive too.
        for (int args = random() % 4; args > 0; --args) {
            if (random() % 2) {
                writer.AddString(paths[random() % paths.size()]);
            } else {
                writer.AddFinfo(Info(random() % 2 ? kDirMode : kFileMode, random() % 3));
            }
        }
        const std::string record = writer.Finish();
        translator.HandleRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size());
    }
    // Checks that the generated records reach a push at least once.
    ASSERT_FALSE(sink.Pushed().empty());
    for (const Event& event : sink.Pushed()) {
        SCOPED_TRACE(Describe(event));
        // Renames arrive split into remove and add halves, as in the table, so no pushed event may
        // be an EV_RENAME.
        EXPECT_NE(event.type, EV_RENAME);
        // Every pushed path, and any non-empty new path, must pass IsSafeSyncPath, and no pushed
        // path may lie in the working directory.
        EXPECT_TRUE(IsSafeSyncPath(event.path));
        EXPECT_FALSE(EventTranslator::isFromWorkingDirectory(event.path));
        EXPECT_TRUE(event.new_path.empty() || IsSafeSyncPath(event.new_path));
    }
}

// Each half of a rename on its own: a name that cannot be synced is
// reported, never pushed, and the other half still goes; a rename the
// daemon announced yields its new name only, once.
TEST_F(TranslatorTest, ARenameIsJudgedHalfByHalf) {
    // The announcement is made once before all rows, so the first matching rename uses it up.
    sink_.AnnounceOwnRename("/own.txt", "/own_copy.txt");
    const struct {
        const char* name;
        std::string from;
        std::string to;
        std::vector<std::string> calls;
    } cases[] = {
        {"to_a_control_byte", "/ok.txt", "/ok\x01.txt", {"EV_REMOVE /ok.txt", "unsupported EV_ADD /ok\x01.txt"}},
        {"from_a_control_byte", "/bad\x01.txt", "/good.txt", {"unsupported EV_REMOVE /bad\x01.txt", "EV_ADD /good.txt"}},
        {"announced", "/own.txt", "/own_copy.txt", {"EV_ADD /own_copy.txt"}},
        {"announced_once", "/own.txt", "/own_copy.txt", {"EV_REMOVE /own.txt", "EV_ADD /own_copy.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row's two paths are placed under the watch folder. The two announced rows rely on
        // running in this order.
        EXPECT_EQ(Handle(Two(FSE_RENAME, watch_ + c.from, watch_ + c.to)), c.calls);
    }
}

}  // namespace
