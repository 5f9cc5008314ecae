// fsevent-daemon as a program: real file operations in a temporary tree
// come back to a registered client as the records of the event stream.
// Paths in the expectations read W for the watched folder.
#include "DaemonStartup.h"
#include "FseventDaemon.h"
#include "KfsEvent.h"
#include "RunProgram.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;

// Every occurrence of `from` in `text` replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool Contains(const Texts& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

uint64_t InodeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FseventDaemonTest : public ::testing::Test {
protected:
    explicit FseventDaemonTest(std::vector<std::string> args = {}) : daemon_(std::move(args)), watch_(dir_ / "w") {
        fs::create_directories(watch_);
    }

    void SetUp() override {
        ASSERT_TRUE(daemon_.Start());
        ASSERT_TRUE(client_.Register(daemon_.socket_path(), watch_));
        ASSERT_TRUE(client_.WaitWatching());
    }

    void TearDown() override {
        // Whatever it sent: decodable, and a path in every record but the
        // bare dropped-events one.
        for (const FsRecord& record : client_.records()) {
            if (record.type != FSE_EVENTS_DROPPED) {
                EXPECT_FALSE(record.args.first_path.empty()) << record.Text();
            }
        }
        EXPECT_EQ(daemon_.Stop(), 0);
    }

    // Reads until the record `text` (in W terms) arrives; what was read.
    Texts ReadUntil(const std::string& text, FseventClient& client, const std::string& folder) {
        client.ClearRecords();
        const bool seen = client.ReadUntil([&](const FsRecord& r) { return Rel(r, folder) == text; });
        Texts texts;
        for (const FsRecord& record : client.records()) texts.push_back(Rel(record, folder));
        EXPECT_TRUE(seen) << "no '" << text << "' in:\n" << ::testing::PrintToString(texts);
        return texts;
    }
    Texts ReadUntil(const std::string& text) { return ReadUntil(text, client_, watch_); }

    static std::string Rel(const FsRecord& record, const std::string& folder) {
        return Replace(record.Text(), folder, "W");
    }

    TestDir dir_;
    FseventDaemonProcess daemon_;
    const std::string watch_;
    FseventClient client_;
};

TEST_F(FseventDaemonTest, AFileCreatedWrittenChangedRenamedAndDeleted) {
    // Step by step: the daemon reads a path's information when it hears of
    // the change, and a path already gone has only its kind.
    const std::string a = watch_ + "/a.txt";
    WriteFileText(a, "hello");
    const uint64_t inode = InodeOf(a);
    EXPECT_EQ(ReadUntil("4 W/a.txt"), (Texts{"0 W/a.txt", "4 W/a.txt"}));
    const FsRecord created = client_.records().front();
    EXPECT_EQ(created.args.first_info.ino, inode);
    EXPECT_EQ(created.args.first_info.mode & 0xF000, 0x8000u);
    EXPECT_EQ(created.args.first_info.uid, geteuid());
    EXPECT_EQ(created.pid, 0);

    chmod(a.c_str(), 0600);
    EXPECT_EQ(ReadUntil("2 W/a.txt"), Texts{"2 W/a.txt"});
    EXPECT_EQ(client_.records().back().args.first_info.mode & 07777, 0600u);

    rename(a.c_str(), (watch_ + "/b.txt").c_str());
    EXPECT_EQ(ReadUntil("3 W/a.txt -> W/b.txt"), Texts{"3 W/a.txt -> W/b.txt"});
    EXPECT_EQ(client_.records().back().args.first_info.ino, inode);
    EXPECT_EQ(client_.records().back().args.second_info.ino, inode);

    unlink((watch_ + "/b.txt").c_str());
    EXPECT_EQ(ReadUntil("1 W/b.txt"), Texts{"1 W/b.txt"});
    EXPECT_FALSE(client_.records().back().is_dir());

    // Done at once, the same changes come in the same order.
    WriteFileText(a, "again");
    chmod(a.c_str(), 0644);
    rename(a.c_str(), (watch_ + "/b.txt").c_str());
    unlink((watch_ + "/b.txt").c_str());
    EXPECT_EQ(ReadUntil("1 W/b.txt"),
              (Texts{"0 W/a.txt", "4 W/a.txt", "2 W/a.txt", "3 W/a.txt -> W/b.txt", "1 W/b.txt"}));
}

TEST_F(FseventDaemonTest, MovesInAndOutNameTheOutsideAsSlash) {
    const std::string outside = dir_ / "outside";
    fs::create_directories(outside + "/tree/sub");
    WriteFileText(outside + "/f", "x");
    WriteFileText(outside + "/tree/sub/g", "y");

    rename((outside + "/f").c_str(), (watch_ + "/in").c_str());
    rename((watch_ + "/in").c_str(), (outside + "/back").c_str());
    rename((outside + "/tree").c_str(), (watch_ + "/tree").c_str());
    Texts seen = ReadUntil("3 / -> W/tree");
    EXPECT_EQ(seen, (Texts{"3 / -> W/in", "3 W/in -> /", "3 / -> W/tree"}));
    EXPECT_TRUE(client_.records().back().args.second_info.mode & 0x4000);

    // The moved-in tree is watched to its depth.
    WriteFileText(watch_ + "/tree/sub/new", "z");
    seen = ReadUntil("4 W/tree/sub/new");
    EXPECT_EQ(seen.front(), "0 W/tree/sub/new");

    // A directory moved out takes its watches along.
    rename((watch_ + "/tree").c_str(), (outside + "/tree").c_str());
    ReadUntil("3 W/tree -> /");
    WriteFileText(outside + "/tree/sub/after", "z");
    WriteFileText(watch_ + "/marker", "");
    seen = ReadUntil("4 W/marker");
    EXPECT_EQ(seen, (Texts{"0 W/marker", "4 W/marker"}));
}

TEST_F(FseventDaemonTest, ADeepTreeMadeAtOnceIsReportedWholeAndRemovedWhole) {
    fs::create_directories(watch_ + "/a/b/c/d/e");
    WriteFileText(watch_ + "/a/b/c/d/e/f", "deep");
    // Made before its folder was watched, the file is found in the
    // listing; made after, the kernel tells. Either way it is created.
    Texts seen = ReadUntil("0 W/a/b/c/d/e/f");
    for (const char* dir : {"W/a", "W/a/b", "W/a/b/c", "W/a/b/c/d", "W/a/b/c/d/e"}) {
        EXPECT_TRUE(Contains(seen, std::string("7 ") + dir)) << dir;
    }

    fs::remove_all(watch_ + "/a");
    seen = ReadUntil("1 W/a");
    for (const char* path : {"W/a/b/c/d/e/f", "W/a/b/c/d/e", "W/a/b/c/d", "W/a/b/c", "W/a/b"}) {
        EXPECT_TRUE(Contains(seen, std::string("1 ") + path)) << path;
    }
    EXPECT_TRUE(client_.records().back().is_dir());
}

TEST_F(FseventDaemonTest, AnEditInsideARenamedDirectoryCarriesTheNewPath) {
    fs::create_directories(watch_ + "/d/sub");
    ReadUntil("7 W/d/sub");
    WriteFileText(watch_ + "/d/sub/f", "1");
    ReadUntil("4 W/d/sub/f");
    rename((watch_ + "/d").c_str(), (watch_ + "/e").c_str());
    WriteFileText(watch_ + "/e/sub/f", "2");
    const Texts seen = ReadUntil("4 W/e/sub/f");
    EXPECT_EQ(seen.front(), "3 W/d -> W/e");
    EXPECT_TRUE(client_.records().front().is_dir());
}

TEST_F(FseventDaemonTest, AWorkersInstallArrivesAsARenameFromTheWorkingDirectory) {
    const std::string work = watch_ + kWorkingDirectoryName;
    mkdir(work.c_str(), 0700);
    // The daemon watches it from its creation on (the detector makes it
    // when it registers).
    ReadUntil(std::string("7 W") + kWorkingDirectoryName);
    WriteFileText(work + "/1.temp", "content");
    rename((work + "/1.temp").c_str(), (watch_ + "/doc.txt").c_str());
    const std::string install = std::string("3 W") + kWorkingDirectoryName + "/1.temp -> W/doc.txt";
    const Texts seen = ReadUntil(install);
    EXPECT_TRUE(Contains(seen, std::string("4 W") + kWorkingDirectoryName + "/1.temp"));
}

TEST_F(FseventDaemonTest, DeletingTheWatchedFolderIsARenameOfItToOutside) {
    fs::create_directories(watch_ + "/x/y");
    WriteFileText(watch_ + "/x/y/z", "");
    ReadUntil("0 W/x/y/z");
    fs::remove_all(watch_);
    const Texts seen = ReadUntil("3 W -> /");
    EXPECT_TRUE(Contains(seen, "1 W/x"));
    EXPECT_TRUE(daemon_.WaitForLog("its folder '" + watch_ + "' is gone"));
}

TEST_F(FseventDaemonTest, MovingTheWatchedFolderAwayIsReportedOnce) {
    rename(watch_.c_str(), (dir_ / "moved").c_str());
    ReadUntil("3 W -> /");
    // Nothing of its new place is told.
    WriteFileText(dir_ / "moved/after", "");
    client_.ClearRecords();
    client_.Drain(300);
    EXPECT_TRUE(client_.records().empty()) << client_.records().front().Text();
}

TEST_F(FseventDaemonTest, EachClientSeesItsOwnTreeInItsOwnSpelling) {
    const std::string other = dir_ / "other";
    const std::string link = dir_ / "link";
    fs::create_directories(other);
    fs::create_directory_symlink(other, link);
    FseventClient second;
    ASSERT_TRUE(second.Register(daemon_.socket_path(), link));
    ASSERT_TRUE(second.WaitWatching());

    WriteFileText(watch_ + "/mine", "");
    rename((watch_ + "/mine").c_str(), (other + "/moved").c_str());
    Texts first_seen = ReadUntil("3 W/mine -> /");
    EXPECT_EQ(first_seen, (Texts{"0 W/mine", "4 W/mine", "3 W/mine -> /"}));
    // W is the second client's folder as it spelled it, through the link.
    const Texts second_seen = ReadUntil("3 / -> W/moved", second, link);
    EXPECT_EQ(second_seen, Texts{"3 / -> W/moved"});

    // One client leaving does not end the other's watching.
    second.Close();
    WriteFileText(other + "/unseen", "");
    WriteFileText(watch_ + "/still", "");
    ReadUntil("4 W/still");
}

TEST_F(FseventDaemonTest, RegistrationsThatCannotBeServedAreRefused) {
    struct stat st;
    ASSERT_EQ(stat(daemon_.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const std::string& folder : {std::string(4097, 'a'), std::string("relative/w"), dir_ / "missing"}) {
        FseventClient refused;
        ASSERT_TRUE(refused.Register(daemon_.socket_path(), folder));
        // The daemon closes the connection.
        pollfd entry = {refused.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 5000), 1) << folder.substr(0, 40);
        char byte;
        EXPECT_LE(recv(refused.fd(), &byte, 1, 0), 0) << folder.substr(0, 40);
    }
    EXPECT_TRUE(daemon_.WaitForLog("refusing a registration path of 4097 bytes"));
    EXPECT_TRUE(daemon_.WaitForLog("the folder to watch must be an absolute path"));
    EXPECT_TRUE(daemon_.WaitForLog("cannot watch '" + dir_ / "missing" + "': not a folder"));
    // The registered client is still served.
    WriteFileText(watch_ + "/ok", "");
    ReadUntil("4 W/ok");
}

TEST_F(FseventDaemonTest, ALiveSocketIsKeptAndAStaleOneReplaced) {
    // A second daemon on the same socket leaves the first one serving.
    const ProgramResult second = RunProgram(FSEVENT_DAEMON_PATH, {"--socket", daemon_.socket_path()});
    EXPECT_EQ(second.exit_status, 1);
    WriteFileText(watch_ + "/served", "");
    ReadUntil("4 W/served");

    // Killed, it leaves its socket file behind; the next start replaces it.
    daemon_.Kill();
    ASSERT_TRUE(daemon_.Start());
    FseventClient again;
    ASSERT_TRUE(again.Register(daemon_.socket_path(), watch_));
    ASSERT_TRUE(again.WaitWatching());

    // Only a socket is ever replaced.
    const std::string plain = dir_.Write("plain", "keep me");
    EXPECT_EQ(RunProgram(FSEVENT_DAEMON_PATH, {"--socket", plain}).exit_status, 1);
    EXPECT_EQ(ReadFileText(plain), "keep me");
    EXPECT_EQ(RunProgram(FSEVENT_DAEMON_PATH, {}).exit_status, 2);
}

// Small limits, so the daemon runs out of them.
class FseventDaemonLimitsTest : public FseventDaemonTest {
protected:
    FseventDaemonLimitsTest()
        : FseventDaemonTest({"--max-watches", "2", "--max-pending", "4096", "--modify-interval-ms", "100"}) {}
};

TEST_F(FseventDaemonLimitsTest, ADirectoryThatCannotBeWatchedIsReportedAsDropped) {
    mkdir((watch_ + "/a").c_str(), 0755);
    ReadUntil("7 W/a");
    mkdir((watch_ + "/b").c_str(), 0755);
    const Texts seen = ReadUntil("7+dropped W/b");
    EXPECT_EQ(seen, (Texts{"7 W/b", "7+dropped W/b"}));
    EXPECT_TRUE(client_.records().back().is_dir());
    EXPECT_TRUE(daemon_.WaitForLog("cannot watch '" + watch_ + "/b'"));
}

TEST_F(FseventDaemonLimitsTest, AFileKeptOpenIsReportedWhileWritten) {
    const std::string log = watch_ + "/log";
    UniqueFd fd(open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(write(fd.get(), "a", 1), 1);
    // Reported before the close.
    ReadUntil("4 W/log");
    ASSERT_EQ(write(fd.get(), "b", 1), 1);
    ReadUntil("4 W/log");
    fd.reset();
    ReadUntil("4 W/log");
}

TEST_F(FseventDaemonLimitsTest, AClientThatDoesNotReadLosesEventsAndIsToldToRescan) {
    // Long names: the records outgrow the socket's own buffer too.
    constexpr int kFiles = 500;
    const std::string name(200, 'n');
    for (int i = 0; i < kFiles; ++i) WriteFileText(watch_ + "/" + name + std::to_string(i), "");
    const Texts seen = ReadUntil("999");
    EXPECT_LT(seen.size(), 2u * kFiles);
    EXPECT_TRUE(daemon_.WaitForLog("reads too slowly"));
    // Afterwards events flow again.
    WriteFileText(watch_ + "/after", "");
    ReadUntil("4 W/after");
}

}  // namespace
