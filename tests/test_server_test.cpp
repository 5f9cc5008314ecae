// The test sync server as a process on a free port, driven with the
// project's own request functions.
#include "ErrorCodes.h"
#include "FaultInjector.h"
#include "PassCodec.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoSync.h"
#include "RSApi.h"
#include "SFAPI.h"
#include "SocketPeer.h"
#include "TestDir.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The keep-alive the default test server grants; admission and pull answers are checked against
// it.
constexpr uint32_t kKeepAlive = 30;
// Timeout given to each client channel; the fault test lowers it to 2 so a 2500 ms server delay
// outlasts it.
constexpr uint32_t kClientTimeout = 5;
// One fixed mtime for every upload, so downloaded attributes can be compared with what was sent.
constexpr uint32_t kUploadTime = 1700000000;
// Caller label passed to the request functions that take one.
constexpr const char* kWho = "test: ";

// The client's view of an exchange: its failure, else the mapped code.
// (Run the exchange first: argument order is unspecified.)
int ClientCode(int result, int32_t response) { return result != 0 ? result : ProtoResp2ErrorCode(response); }

// An empty string on failure differs from any real digest, so a checksum comparison then fails
// instead of passing by chance.
std::string Checksum(const std::string& path) {
    MD4Digest digest;
    return RSCalcMD4(path, digest) == 0 ? MD4ToHex(digest) : std::string();
}

// Numbered lines: a change to a few of them keeps a delta small.
std::string Lines(size_t count, const std::string& tag = "line") {
    std::string text;
    for (size_t index = 0; index < count; ++index) text += tag + " " + std::to_string(index) + " of the report\n";
    return text;
}

std::string Edited(std::string text) {
    // Overwrites 9 characters at the middle and appends one line, so the edit stays local and a
    // delta against the original stays small.
    text.replace(text.size() / 2, 9, "CHANGED!!");
    return text + "an appended paragraph\n";
}

bool Exists(const std::string& path) {
    struct stat info;
    // lstat counts a link as present even when its target is missing.
    return lstat(path.c_str(), &info) == 0;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ServerOptions is virtual and called here in SetUp, after construction, so a subclass's
        // override decides the server's arguments.
        server_ = std::make_unique<TestServerProcess>(ServerOptions());
        ASSERT_TRUE(server_->Start());
    }
    virtual TestServerProcess::Options ServerOptions() const { return TestServerProcess::Options(); }

    std::unique_ptr<Channel> Open() {
        auto channel = std::make_unique<Channel>(Channel::kDefaultCapacity, kTestInterval);
        EXPECT_EQ(server_->Connect(*channel), 0);
        // The timeout is set after Connect, so it applies to the requests and not to the
        // connection itself.
        channel->SetTimeout(kClientTimeout);
        return channel;
    }

    // A channel the server admitted for |session|.
    std::unique_ptr<Channel> Admit(const std::string& session = kTestServerSession) {
        // Each admission uses a fresh connection; the checks fail the test if the server refuses
        // the session or grants another keep-alive.
        auto channel = Open();
        RequestChannelContext ctx;
        ctx.session = session;
        EXPECT_EQ(ProtoRequestChannel(*channel, ctx, kWho), 0);
        EXPECT_EQ(ctx.response, kServerResponseOk);
        EXPECT_EQ(ctx.alive, kKeepAlive);
        return channel;
    }

    std::string Local(const std::string& content) {
        // files_ numbers every scratch file so names never collide, including from the threads of
        // TwoClientsAtOnce, which is why it is atomic.
        return scratch_.Write("local" + std::to_string(++files_), content);
    }

    PullEventContext Pull(Channel& channel, uint64_t since, const std::string& session = kTestServerSession) {
        PullEventContext ctx;
        ctx.syncId = since;
        ctx.session = session;
        // Both the exchange and the server's answer must succeed; the caller gets the events and
        // the new sync id.
        EXPECT_EQ(ProtoPullEvent(channel, ctx), 0);
        EXPECT_EQ(ctx.response, kServerResponseOk);
        return ctx;
    }

    // The request a worker would make for |content| at |path|: whole, or a
    // delta against |base_content| when that is given.
    UploadContext FileUpload(const std::string& path, const std::string& content, uint64_t base = 0,
                             const std::string* base_content = nullptr) {
        // The local copy supplies the checksum and, for a delta, the new side of RSCalcDelta.
        const std::string file = Local(content);
        UploadContext ctx;
        UploadRequest& request = ctx.request;
        request.session = kTestServerSession;
        request.protocol_version.major_number = 4;
        request.base = ObjectID{base, path};
        // Every upload carries content and common attributes; tests add kBlockMacAttr themselves.
        request.data_blocks = kBlockContent | kBlockCommonAttr;
        request.attributes.mtime = kUploadTime;
        request.content.size = content.size();
        request.content.checksum = Checksum(file);
        // The payload lives in a TempFile in scratch_, so it is deleted once no context holds it.
        request.content.data = TempFile(scratch_.path());
        EXPECT_EQ(request.content.data.create(), 0);
        // For a delta, a signature is computed from a file of base_content and the new file's
        // delta against it is written into the payload file.
        if (base_content) {
            const std::string signature = scratch_ / ("sig" + std::to_string(++files_));
            EXPECT_EQ(RSCalcSign(Local(*base_content), signature), 0);
            EXPECT_EQ(RSCalcDelta(signature, file, request.content.data.getPath()), 0);
            request.content.delta_type = kPayloadDelta;
        } else {
            // Without a base content the payload is the whole content as plain bytes.
            WriteFileText(request.content.data.getPath(), content);
        }
        return ctx;
    }

    int Upload(Channel& channel, UploadContext& ctx) { return ProtoUploadObject(channel, ctx, kWho); }

    // Uploads |content| whole and returns the new sync id.
    uint64_t Put(Channel& channel, const std::string& path, const std::string& content) {
        // Base 0 with no base content, so the payload goes whole.
        UploadContext ctx = FileUpload(path, content);
        EXPECT_EQ(Upload(channel, ctx), 0);
        EXPECT_EQ(ctx.response, kServerResponseOk);
        return ctx.object.sync_id;
    }

    // Content and attribute payloads each get their own unopened TempFile for the download to
    // fill; result reports the exchange, and the server's codes stay in the returned context.
    DownloadContext Download(Channel& channel, const std::string& path, uint64_t base, int& result) {
        DownloadContext ctx;
        ctx.session = kTestServerSession;
        ctx.base = ObjectID{base, path};
        ctx.response.content.data = TempFile(scratch_.path());
        ctx.response.mac_attributes.data = TempFile(scratch_.path());
        result = ProtoDownloadObject(channel, ctx);
        return ctx;
    }

    int Remove(Channel& channel, const std::string& path, uint64_t base, int32_t& response) {
        // The answer code is handed back through response, while the return value reports only the
        // exchange.
        RemoveContext ctx;
        ctx.session = kTestServerSession;
        ctx.object = ObjectID{base, path};
        const int result = ProtoRemoveObject(channel, ctx, kWho);
        response = ctx.response;
        return result;
    }

    std::unique_ptr<TestServerProcess> server_;
    TestDir scratch_;
    std::atomic<int> files_{0};
};

TEST_F(ServerTest, AuthenticatesAndAdmits) {
    auto channel = Open();
    uint8_t version = 0;
    std::string serial, server_id;
    // A bare connection with no session answers the test command with its version and a non-empty
    // serial.
    ASSERT_EQ(ProtoTestConnection(*channel, version, serial, server_id), 0);
    EXPECT_EQ(version, kProtoDefaultVersion);
    EXPECT_FALSE(serial.empty());

    struct Case {
        const char* user;
        const char* password;
        int result;
    } cases[] = {{kTestServerUser, kTestServerPassword, 0},
                 {kTestServerUser, "wrong", -SYNC_ERR_BAD_PASSWORD},
                 {"nobody", kTestServerPassword, -SYNC_ERR_BAD_USER}};
    for (const Case& c : cases) {
        std::string session;
        EXPECT_EQ(ProtoAuth2(*channel, c.user, c.password, "client", 0, session), c.result) << c.user;
        // A session is handed out exactly when authentication succeeds.
        EXPECT_EQ(session.empty(), c.result != 0);
        if (c.result != 0) continue;
        // The new session works for admission on another connection.
        Admit(session);
        std::string same;
        // Authenticating again by an existing session hands back that same session.
        EXPECT_EQ(ProtoAuth2BySession(*channel, session, "client", 0, same), 0);
        EXPECT_EQ(same, session);
    }
    std::string session;
    EXPECT_EQ(ProtoAuth2BySession(*channel, "made-up", "client", 0, session), -SYNC_ERR_AUTH);

    // The separate write and read calls perform the same exchange as ProtoAuth2, here for the
    // second user, and the session they return admits too.
    ASSERT_EQ(ProtoWriteAuthRequest(*channel, kTestServerUser2, kTestServerPassword2, "client"), 0);
    ASSERT_EQ(ProtoReadAuthResult(*channel, session), 0);
    Admit(session);
    ASSERT_EQ(ProtoWriteCheckUser(*channel, kTestServerUser, "wrong"), 0);
    // serial is reused only to receive the answer; the wrong password is what is checked.
    EXPECT_EQ(ProtoReadCheckUserResult(*channel, serial), -SYNC_ERR_BAD_PASSWORD);
    std::vector<View> views;
    ASSERT_EQ(ProtoListView(*channel, kTestServerUser, kTestServerPassword, views), 0);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].name, "home");

    RequestChannelContext refused;
    // A refused admission still completes the exchange with result 0; the refusal is carried in
    // the response.
    refused.session = "made-up";
    ASSERT_EQ(ProtoRequestChannel(*channel, refused, kWho), 0);
    EXPECT_EQ(ProtoResp2ErrorCode(refused.response), -SYNC_ERR_AUTH);
    // Every other command needs a known session too, and its answer still
    // ends with the keep-alive section.
    PullEventContext pull;
    pull.session = "made-up";
    ASSERT_EQ(ProtoPullEvent(*channel, pull), 0);
    EXPECT_EQ(ProtoResp2ErrorCode(pull.response), -SYNC_ERR_AUTH);
    EXPECT_EQ(pull.alive, kKeepAlive);
}

TEST_F(ServerTest, PullOfEmptyShare) {
    auto channel = Admit();
    const PullEventContext ctx = Pull(*channel, 0);
    // An empty share reports sync id 0 and no events.
    EXPECT_EQ(ctx.newSyncId, 0u);
    EXPECT_TRUE(ctx.events.empty());
    EXPECT_EQ(ctx.alive, kKeepAlive);
    // A connection kept alive does not hold up a stopping server.
    EXPECT_EQ(server_->Stop(), 0);
}

// Two versions of one file, uploaded whole and then as a delta.
class VersionedFileTest : public ServerTest {
protected:
    // v2_ is v1_ with a small edit, so the second upload in SetUp travels as a small delta.
    const std::string path_ = "/docs/report.txt";
    const std::string v1_ = Lines(2000);
    const std::string v2_ = Edited(v1_);

    void SetUp() override {
        ServerTest::SetUp();
        channel_ = Admit();
        UploadContext first = FileUpload(path_, v1_);
        ASSERT_EQ(Upload(*channel_, first), 0);
        ASSERT_EQ(first.response, kServerResponseOk);
        // The upload keeps the request's block flags, and the answer echoes the mtime that was
        // sent.
        EXPECT_EQ(first.request.data_blocks, kBlockContent | kBlockCommonAttr);
        EXPECT_EQ(first.attributes.mtime, kUploadTime);
        s1_ = first.object.sync_id;
        // The second version is based on s1_ and sent as a delta against v1_.
        UploadContext second = FileUpload(path_, v2_, s1_, &v1_);
        ASSERT_EQ(Upload(*channel_, second), 0);
        ASSERT_EQ(second.response, kServerResponseOk);
        s2_ = second.object.sync_id;
    }

    std::unique_ptr<Channel> channel_;
    uint64_t s1_ = 0;
    uint64_t s2_ = 0;
};

TEST_F(VersionedFileTest, PullReportsBothChangesWithGrowingSyncIds) {
    EXPECT_GT(s2_, s1_);
    // The file in the share holds the second version after the delta was applied.
    EXPECT_EQ(ReadFileText(server_->SharePath(path_)), v2_);

    const PullEventContext all = Pull(*channel_, 0);
    ASSERT_EQ(all.events.size(), 2u);
    // A full pull reports the /docs folder made by the first upload and one event for the file at
    // its latest sync id, not one per version.
    EXPECT_EQ(all.events[0].path, "/docs");
    EXPECT_TRUE(all.events[0].IsDir());
    EXPECT_LT(all.events[0].sync_id, all.events[1].sync_id);
    EXPECT_EQ(all.events[1].sync_id, s2_);
    EXPECT_EQ(all.newSyncId, s2_);

    // Between the two uploads the client saw the first version only.
    const PullEventContext later = Pull(*channel_, s1_);
    // Since s1_ only the file changed, reported as an add with the second version's size and
    // checksum.
    ASSERT_EQ(later.events.size(), 1u);
    const Event& event = later.events[0];
    EXPECT_EQ(event.type, EV_ADD);
    EXPECT_EQ(event.path, path_);
    EXPECT_EQ(event.size, v2_.size());
    EXPECT_EQ(event.hash, Checksum(Local(v2_)));
    // Nothing is newer than s2_, so a pull from there is empty.
    EXPECT_TRUE(Pull(*channel_, s2_).events.empty());
}

TEST_F(VersionedFileTest, DownloadsWholeAndAsDeltaAgainstAnOlderBase) {
    int result = 0;
    DownloadContext whole = Download(*channel_, path_, 0, result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(whole.response.response, kServerResponseOk);
    EXPECT_EQ(whole.response.object.sync_id, s2_);
    EXPECT_EQ(whole.response.blocks, kBlockContent | kBlockCommonAttr);
    EXPECT_EQ(whole.response.attributes.mtime, kUploadTime);
    // With base 0 the content comes plain and its announced checksum matches the received file.
    EXPECT_EQ(whole.response.content.delta_type, kPayloadPlain);
    EXPECT_EQ(ReadFileText(whole.response.content.data.getPath()), v2_);
    EXPECT_EQ(whole.response.content.checksum, Checksum(whole.response.content.data.getPath()));

    // With base s1_ the server answers a delta that patches v1_ into v2_.
    DownloadContext delta = Download(*channel_, path_, s1_, result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(delta.response.content.delta_type, kPayloadDelta);
    const std::string patched = scratch_ / "patched";
    ASSERT_EQ(RSPatchFile(Local(v1_), delta.response.content.data.getPath(), patched, v2_.size()), 0);
    EXPECT_EQ(ReadFileText(patched), v2_);

    struct stat delta_file;
    ASSERT_EQ(stat(delta.response.content.data.getPath().c_str(), &delta_file), 0);
    // A delta under a tenth of v2_'s size shows the server did not send a whole copy.
    EXPECT_LT(static_cast<size_t>(delta_file.st_size), v2_.size() / 10);

    // A client already at s2_ gets kRespNothingToDo while the exchange itself still succeeds.
    EXPECT_EQ(Download(*channel_, path_, s2_, result).response.response, kRespNothingToDo);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Download(*channel_, "/docs/missing", 0, result).response.response, kRespNoEntry);
    // A folder is answered with its type and without a content block.
    const DownloadContext folder = Download(*channel_, "/docs", 0, result);
    EXPECT_EQ(folder.response.object_type, kFileTypeDirectory);
    EXPECT_EQ(folder.response.blocks & kBlockContent, 0u);
}

TEST_F(VersionedFileTest, NewTimesTravelWithoutContent) {
    // Same content based on s2_ with a later mtime, so only the attributes change.
    UploadContext touch = FileUpload(path_, v2_, s2_);
    touch.request.attributes.mtime = kUploadTime + 60;
    ASSERT_EQ(Upload(*channel_, touch), 0);
    ASSERT_EQ(touch.response, kServerResponseOk);
    // Even an attribute-only change gets a new sync id.
    EXPECT_GT(touch.object.sync_id, s2_);
    EXPECT_EQ(touch.attributes.mtime, kUploadTime + 60);

    int result = 0;
    // From s2_ the download carries only the common attributes block, without content.
    const DownloadContext ctx = Download(*channel_, path_, s2_, result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ctx.response.blocks, kBlockCommonAttr);
    EXPECT_EQ(ctx.response.attributes.mtime, kUploadTime + 60);
}

TEST_F(VersionedFileTest, AttributeFilesAreStoredAndSentBack) {
    // The attribute bytes contain a zero byte, so the length is given explicitly.
    const std::string packed("\x00\x05\x16\x07 packed attributes \xff", 24);
    const std::string packed_path = Local(packed);
    UploadContext ctx = FileUpload(path_, v2_, s2_);
    // Adding kBlockMacAttr makes the upload carry an attribute payload next to the content.
    ctx.request.data_blocks |= kBlockMacAttr;
    ctx.request.mac_attributes.size = packed.size();
    ctx.request.mac_attributes.checksum = Checksum(packed_path);
    ctx.request.mac_attributes.data = TempFile(scratch_.path());
    ASSERT_EQ(ctx.request.mac_attributes.data.create(), 0);
    WriteFileText(ctx.request.mac_attributes.data.getPath(), packed);
    ASSERT_EQ(Upload(*channel_, ctx), 0);
    ASSERT_EQ(ctx.response, kServerResponseOk);

    int result = 0;
    const DownloadContext whole = Download(*channel_, path_, 0, result);
    ASSERT_EQ(result, 0);
    // A whole download now carries every block.
    EXPECT_EQ(whole.response.blocks, kBlockAll);
    EXPECT_EQ(whole.response.mac_attributes.size, packed.size());
    EXPECT_EQ(whole.response.mac_attributes.checksum, Checksum(packed_path));
    EXPECT_TRUE(ReadFileText(whole.response.mac_attributes.data.getPath()) == packed);
    EXPECT_TRUE(ReadFileText(whole.response.content.data.getPath()) == v2_);
    // A client at the version before has the content but not the
    // attributes.
    EXPECT_EQ(Download(*channel_, path_, s2_, result).response.blocks, kBlockCommonAttr | kBlockMacAttr);
}

TEST_F(VersionedFileTest, StaleBaseIsAConflictUnlessTheContentIsTheSame) {
    // Different content based on the outdated s1_ is refused as a conflict, and the share keeps
    // v2_.
    UploadContext stale = FileUpload(path_, Lines(10, "other"), s1_);
    ASSERT_EQ(Upload(*channel_, stale), 0);
    EXPECT_EQ(ProtoResp2ErrorCode(stale.response), -SYNC_ERR_CONFLICT);
    EXPECT_EQ(ReadFileText(server_->SharePath(path_)), v2_);

    // A client that made the same change as the server's agrees with it:
    // nothing is sent and no version is added.
    UploadContext same = FileUpload(path_, v2_, s1_);
    ASSERT_EQ(Upload(*channel_, same), 0);
    EXPECT_EQ(same.response, kServerResponseOk);
    // The answered sync id is the existing s2_, not a new one.
    EXPECT_EQ(same.object.sync_id, s2_);
    EXPECT_EQ(same.request.data_blocks, kBlockContent | kBlockCommonAttr);
}

TEST_F(VersionedFileTest, RemovesAFileOnlyAtItsCurrentVersion) {
    int32_t response = 0;
    // At the outdated s1_ the removal is refused as changed and the file stays.
    ASSERT_EQ(Remove(*channel_, path_, s1_, response), 0);
    EXPECT_EQ(response, kRespChanged);
    ASSERT_EQ(Remove(*channel_, path_, s2_, response), 0);
    EXPECT_EQ(response, kServerResponseOk);
    EXPECT_FALSE(Exists(server_->SharePath(path_)));

    // The removal appears as a single remove event after s2_.
    const PullEventContext ctx = Pull(*channel_, s2_);
    ASSERT_EQ(ctx.events.size(), 1u);
    EXPECT_EQ(ctx.events[0].type, EV_REMOVE);
    EXPECT_EQ(ctx.events[0].path, path_);
    // Removing again, even at the latest sync id, finds no entry.
    ASSERT_EQ(Remove(*channel_, path_, ctx.newSyncId, response), 0);
    EXPECT_EQ(response, kRespNoEntry);
    int result = 0;
    EXPECT_EQ(Download(*channel_, path_, s2_, result).response.response, kRespNoEntry);
}

TEST_F(ServerTest, RemovesADirectoryOnlyWhenNothingInsideIsNewer) {
    auto channel = Admit();
    const uint64_t first = Put(*channel, "/dir/a.txt", "a");
    // The first event of a full pull is the /dir folder made by the first upload, older than its
    // file.
    const uint64_t folder = Pull(*channel, 0).events.at(0).sync_id;
    const uint64_t second = Put(*channel, "/dir/sub/b.txt", "b");
    ASSERT_LT(folder, first);

    int32_t response = 0;
    // At first the removal is refused because /dir/sub/b.txt was added later, at second.
    ASSERT_EQ(Remove(*channel, "/dir", first, response), 0);
    EXPECT_EQ(response, kRespChanged);
    EXPECT_TRUE(Exists(server_->SharePath("/dir/sub/b.txt")));
    // At second nothing inside is newer, so the whole tree goes.
    ASSERT_EQ(Remove(*channel, "/dir", second, response), 0);
    EXPECT_EQ(response, kServerResponseOk);
    EXPECT_FALSE(Exists(server_->SharePath("/dir")));

    std::set<std::string> removed;
    // Every entry of the removed tree is reported, each as a remove event.
    for (const Event& event : Pull(*channel, second).events) {
        EXPECT_EQ(event.type, EV_REMOVE);
        removed.insert(event.path);
    }
    EXPECT_EQ(removed, (std::set<std::string>{"/dir", "/dir/a.txt", "/dir/sub", "/dir/sub/b.txt"}));
}

TEST_F(ServerTest, NodeOperations) {
    ObjectInfo info;
    // The SFAPI calls reach the server with its Auth, without an admitted channel.
    ASSERT_EQ(SFAPICreateDirectory(server_->Auth(), 0, "/made/here", info), 0);
    EXPECT_EQ(info.file_type, kFileTypeDirectory);
    EXPECT_EQ(info.path, "/made/here");
    EXPECT_EQ(info.updater, kTestServerUser);
    struct stat made;
    ASSERT_EQ(stat(server_->SharePath("/made/here").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));

    // Removing a directory as a file is a conflict, and a missing path reports no entry.
    EXPECT_EQ(SFAPIRemoveFile(server_->Auth(), info.sync_id, "/made/here", info), -SYNC_ERR_CONFLICT);
    EXPECT_EQ(SFAPIRemoveFile(server_->Auth(), 0, "/made/nothing", info), -SYNC_ERR_NO_ENTRY);
    ASSERT_EQ(SFAPIRemoveDirectory(server_->Auth(), info.sync_id, "/made/here", info), 0);
    EXPECT_FALSE(Exists(server_->SharePath("/made/here")));
    // An Auth for an unknown session is refused.
    EXPECT_EQ(SFAPICreateDirectory(server_->Auth("made-up"), 0, "/x", info), -SYNC_ERR_AUTH);
}

TEST_F(ServerTest, RefusesPathsThatLeaveTheShare) {
    auto channel = Admit();
    // Dot segments, doubled or trailing slashes, a path without a leading slash and the root
    // itself must each be refused by upload, download and remove.
    const char* paths[] = {"/../escape", "/a/../../escape", "/a/./b", "//a", "/a/", "relative", "/"};
    for (const char* path : paths) {
        UploadContext ctx = FileUpload(path, "x");
        // The exchange itself succeeds; the refusal is in the response.
        ASSERT_EQ(Upload(*channel, ctx), 0) << path;
        EXPECT_EQ(ProtoResp2ErrorCode(ctx.response), -SYNC_ERR_PROTOCOL) << path;
        int result = 0;
        EXPECT_EQ(Download(*channel, path, 0, result).response.response, kRespProtocol) << path;
        int32_t response = 0;
        ASSERT_EQ(Remove(*channel, path, 0, response), 0);
        EXPECT_EQ(response, kRespProtocol) << path;
    }
    // Neither the folder above the share nor the server's scratch folder got a file named escape.
    EXPECT_FALSE(Exists(server_->root() + "/escape"));
    EXPECT_FALSE(Exists(server_->scratch() / "escape"));
    EXPECT_TRUE(Pull(*channel, 0).events.empty());
}

// The client's sender follows a payload whose size is a multiple of the
// block size with an empty block, which the server must read; the server
// sends none, or the client would read it as the keep-alive section.
TEST_F(ServerTest, PayloadsOfWholeBlocksKeepTheStreamInStep) {
    auto channel = Admit();
    // Exactly two full blocks, the case described above.
    const std::string content(2 * kPayloadBlockSize, 'z');
    const uint64_t sync_id = Put(*channel, "/blocks.bin", content);
    EXPECT_EQ(Pull(*channel, 0).newSyncId, sync_id);
    int result = 0;
    const DownloadContext ctx = Download(*channel, "/blocks.bin", 0, result);
    ASSERT_EQ(result, 0);
    // The keep-alive arriving where it belongs shows that the stream stayed in step.
    EXPECT_EQ(ctx.response.alive, kKeepAlive);
    EXPECT_EQ(ReadFileText(ctx.response.content.data.getPath()), content);
    EXPECT_EQ(Pull(*channel, 0).newSyncId, sync_id);
}

TEST_F(ServerTest, InjectedFaultsGiveTheClientsErrors) {
    {
        auto channel = Admit();
        // A file for the download and remove cases to find; the channel closes at the end of the
        // block.
        Put(*channel, "/f.txt", Lines(3000));
    }
    struct Case {
        const char* rule;
        int expected;
    } cases[] = {
        {"pull respond 7", -SYNC_ERR_AUTH},
        {"pull respond 2", -SYNC_ERR_SERVER},
        {"connect respond 13", -SYNC_ERR_DISABLED},
        {"download respond 11", -SYNC_ERR_NO_ENTRY},
        {"upload respond 15", -SYNC_ERR_DISK_FULL},
        {"upload respond-after-data 14", -SYNC_ERR_QUOTA},
        {"upload respond 9 at /g.txt", -SYNC_ERR_CONFLICT},
        {"remove respond 17 at /f.txt", -SYNC_ERR_SYSTEM},
        {"remove respond 9", -SYNC_ERR_CONFLICT},
        {"pull close-after 20", -SYNC_ERR_IO},
        {"download close-after 5000", -SYNC_ERR_IO},
        {"pull delay 2500", -SYNC_ERR_TIMEOUT},
        {"pull bad-seqid", -SYNC_ERR_PROTOCOL},
        {"pull event-count 5", -SYNC_ERR_PROTOCOL},
        {"download payload-size 10", -SYNC_ERR_PROTOCOL},
        {"download payload-size 100000000", -SYNC_ERR_PROTOCOL},
        {"download dotdot-path", -SYNC_ERR_PROTOCOL},
        {"download path-as /f.txt /a/%2E%2E/f.txt", -SYNC_ERR_PROTOCOL},
        {"upload dotdot-path", -SYNC_ERR_PROTOCOL},
        // Command 7 also carries the uploads of protocol 3: its rules
        // apply to them, answered in the shape an upload client reads.
        {"node respond 15", -SYNC_ERR_DISK_FULL},
        {"node dotdot-path", -SYNC_ERR_PROTOCOL},
    };
    for (const Case& c : cases) {
        // Each rule is set on the server and also parsed here to pick which request to make; the
        // fresh channel's 2-second timeout lets the delay case time out.
        SCOPED_TRACE(c.rule);
        server_->SetFaults(c.rule);
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ParseFaultRule(c.rule, rule, error));
        auto channel = Open();
        channel->SetTimeout(2);
        int code = 0;
        switch (rule.command) {
            case SCMD_REQUEST_CONNECT: {
                RequestChannelContext ctx;
                ctx.session = kTestServerSession;
                const int result = ProtoRequestChannel(*channel, ctx, kWho);
                // ClientCode prefers the exchange's own failure and otherwise maps the server's
                // response.
                code = ClientCode(result, ctx.response);
                break;
            }
            case SCMD_EVT_PULL: {
                PullEventContext ctx;
                ctx.session = kTestServerSession;
                const int result = ProtoPullEvent(*channel, ctx);
                code = ClientCode(result, ctx.response);
                break;
            }
            case SCMD_EVT_SEND: {
                int result = 0;
                const DownloadContext ctx = Download(*channel, "/f.txt", 0, result);
                code = ClientCode(result, ctx.response.response);
                break;
            }
            case SCMD_EVT_RECV:
            case SCMD_EVT_RECV_2: {
                UploadContext ctx = FileUpload("/g.txt", "g");
                // SCMD_EVT_RECV is driven with a generation 3 upload and SCMD_EVT_RECV_2 with
                // generation 4, so each rule meets its own request shape.
                ctx.request.dialect = UploadDialect::ForGeneration(rule.command == SCMD_EVT_RECV ? 3 : 4);
                const int result = Upload(*channel, ctx);
                code = ClientCode(result, ctx.response);
                break;
            }
            case SCMD_EVT_REMOVE: {
                int32_t response = 0;
                const int result = Remove(*channel, "/f.txt", 1, response);
                code = ClientCode(result, response);
                break;
            }
        }
        EXPECT_EQ(code, c.expected);
        // Used up: the server answers normally again.
        auto again = Admit();
        // A normal admission and pull after each case show the rule was used up.
        Pull(*again, 0);
    }
}

TEST_F(ServerTest, ABadChecksumFaultAnnouncesAnotherChecksum) {
    auto channel = Admit();
    Put(*channel, "/f.txt", "content");
    server_->SetFaults("download bad-checksum");
    // The rule has no count, so only the first download announces a wrong checksum; the content
    // itself is right both times.
    for (bool faulty : {true, false}) {
        int result = 0;
        const DownloadContext ctx = Download(*channel, "/f.txt", 0, result);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(ReadFileText(ctx.response.content.data.getPath()), "content");
        EXPECT_EQ(ctx.response.content.checksum != Checksum(ctx.response.content.data.getPath()), faulty);
    }
}

// A path the client must not act on costs only its own event: the rest of
// the list and the new sync id still arrive.
TEST_F(ServerTest, ADotDotPathDropsOnlyItsEvent) {
    auto channel = Admit();
    Put(*channel, "/first.txt", "1");
    const uint64_t sync_id = Put(*channel, "/second.txt", "2");
    server_->SetFaults("pull dotdot-path");
    const PullEventContext ctx = Pull(*channel, 0);
    // The new sync id still covers both uploads although one event was dropped.
    EXPECT_EQ(ctx.newSyncId, sync_id);
    ASSERT_EQ(ctx.events.size(), 1u);
    EXPECT_EQ(ctx.events[0].path, "/second.txt");
}

TEST_F(ServerTest, PathAndSizeFaultsChangeOnlyWhatTheyName) {
    auto channel = Admit();
    const std::string content = Lines(100);
    Put(*channel, "/first.txt", "1");
    const uint64_t sync_id = Put(*channel, "/second.txt", content);
    // %2E decodes to a dot, so /second.txt is sent as /sub/./second.txt, which the client rejects;
    // the download rule announces a content size of 7.
    server_->SetFaults("pull path-as /second.txt /sub/%2E/second.txt\ndownload content-size 7\n");
    const PullEventContext ctx = Pull(*channel, 0);
    EXPECT_EQ(ctx.newSyncId, sync_id);
    // The client leaves out the event it cannot take; the other arrives.
    ASSERT_EQ(ctx.events.size(), 1u);
    EXPECT_EQ(ctx.events[0].path, "/first.txt");

    int result = 0;
    const DownloadContext download = Download(*channel, "/second.txt", 0, result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(download.response.content.size, 7u);
    // The whole content still arrives even though the announced size was 7.
    EXPECT_EQ(ReadFileText(download.response.content.data.getPath()), content);
}

TEST_F(ServerTest, FaultCountsAndKeepAliveGrant) {
    // The pull rule fires twice and the connect rule on every admission.
    server_->SetFaults("pull respond 2 x2\nconnect alive 0 always\n");
    auto channel = Open();
    PullEventContext ctx;
    ctx.session = kTestServerSession;
    // The first two pulls get the injected 2, the third the normal answer, compared raw as 1.
    for (int32_t expected : {2, 2, 1}) {
        // The context is reused across pulls, so its events are cleared before each one.
        ctx.events.clear();
        ASSERT_EQ(ProtoPullEvent(*channel, ctx), 0);
        EXPECT_EQ(ctx.response, expected);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto admitted = Open();
        RequestChannelContext request;
        request.session = kTestServerSession;
        ASSERT_EQ(ProtoRequestChannel(*admitted, request, kWho), 0);
        EXPECT_EQ(request.response, kServerResponseOk);
        // With always, both admissions are granted a keep-alive of 0.
        EXPECT_EQ(request.alive, 0u);
    }
}

TEST_F(ServerTest, SubcommandsChangeTheShareForTheNextPull) {
    auto channel = Admit();
    // The local file is written into the server's scratch folder so the admin command can read it.
    const std::string local = server_->scratch().Write("notes", "from the subcommand");
    struct Step {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, int32_t>> events;
    } steps[] = {
        {{"put", "/inbox/notes.txt", local}, {{"/inbox", EV_ADD}, {"/inbox/notes.txt", EV_ADD}}},
        {{"mkdir", "/archive"}, {{"/archive", EV_ADD}}},
        {{"mv", "/inbox/notes.txt", "/archive/notes.txt"},
         {{"/archive/notes.txt", EV_ADD}, {"/inbox/notes.txt", EV_REMOVE}}},
        {{"rm", "/inbox"}, {{"/inbox", EV_REMOVE}}},
    };
    // Starting from the current sync id, each step sees only its own events.
    uint64_t since = Pull(*channel, 0).newSyncId;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[0]);
        const ProgramResult result = server_->Admin(step.args);
        ASSERT_EQ(result.exit_status, 0);
        const PullEventContext ctx = Pull(*channel, since);
        // Each subcommand prints the new sync id, which must match what the next pull reports.
        EXPECT_EQ(std::to_string(ctx.newSyncId) + "\n", result.output);
        std::vector<std::pair<std::string, int32_t>> seen;
        for (const Event& event : ctx.events) seen.emplace_back(event.path, event.type);
        // mv is reported as an add at the new path followed by a remove at the old one.
        EXPECT_EQ(seen, step.events);
        since = ctx.newSyncId;
    }
    int result = 0;
    const DownloadContext ctx = Download(*channel, "/archive/notes.txt", 0, result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ReadFileText(ctx.response.content.data.getPath()), "from the subcommand");
    // Subcommands fail on a missing entry and on a path that leaves the share.
    EXPECT_NE(server_->Admin({"rm", "/nothing"}).exit_status, 0);
    EXPECT_NE(server_->Admin({"put", "/../x", local}).exit_status, 0);
}

TEST_F(ServerTest, TwoClientsAtOnce) {
    constexpr int kFilesEach = 20;
    // Two sessions, each uploading into its own folder.
    const std::pair<const char*, const char*> clients[] = {{kTestServerSession, "/alice"},
                                                           {kTestServerSession2, "/bob"}};
    std::vector<std::thread> threads;
    // Each thread counts into its own slot only, so the threads never write the same element.
    std::vector<int> failures(2, 0);
    for (int index = 0; index < 2; ++index) {
        threads.emplace_back([&, index] {
            auto channel = Admit(clients[index].first);
            for (int file = 0; file < kFilesEach; ++file) {
                UploadContext ctx = FileUpload(std::string(clients[index].second) + "/" + std::to_string(file),
                                               Lines(file + 1));
                ctx.request.session = clients[index].first;
                // A failed exchange and a refusal both count as one failure.
                if (Upload(*channel, ctx) != 0 || ctx.response != kServerResponseOk) ++failures[index];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, (std::vector<int>{0, 0}));

    auto channel = Admit(kTestServerSession2);
    const PullEventContext ctx = Pull(*channel, 0, kTestServerSession2);
    // One event per file plus one for each of the two folders.
    EXPECT_EQ(ctx.events.size(), 2u * kFilesEach + 2);
    std::set<uint64_t> ids;
    for (const Event& event : ctx.events) ids.insert(event.sync_id);
    // Sync ids are unique across both clients, and the largest one is the pull's new sync id.
    EXPECT_EQ(ids.size(), ctx.events.size());
    EXPECT_EQ(*ids.rbegin(), ctx.newSyncId);
}

// The bytes a client's sender puts on the wire for a plain payload.
std::string PayloadBytes(const std::string& content) {
    // Delta type, then the total length in 8 bytes, then for each block a 4-byte index and a
    // 2-byte length before its data; content one byte over a block gives two blocks, the second of
    // one byte.
    std::string bytes;
    bytes += static_cast<char>(ZPROTO_ID_DELTATYPE);
    bytes += static_cast<char>(kPayloadPlain);
    bytes += static_cast<char>(ZPROTO_ID_DELTALEN) + BigEndian(content.size(), 8);
    for (size_t offset = 0, block = 0; offset < content.size(); offset += kPayloadBlockSize, ++block) {
        const std::string data = content.substr(offset, kPayloadBlockSize);
        bytes += static_cast<char>(ZPROTO_ID_DELTAID) + BigEndian(block, 4);
        bytes += static_cast<char>(ZPROTO_ID_DELTADATA) + BigEndian(data.size(), 2) + data;
    }
    return bytes;
}

size_t CountEntries(const std::string& folder) {
    std::error_code error;
    size_t count = 0;
    // A missing or unreadable folder counts as 0 because the error ends the loop.
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
         it.increment(error))
        ++count;
    return count;
}

// A client that goes away at any point of an upload leaves neither a
// partial file in the share nor a stuck server.
TEST_F(ServerTest, SurvivesAClientThatDisconnectsAnywhere) {
    const std::string content = Lines(4000);
    const std::string payload = PayloadBytes(content);
    // At cut 0 only the request is sent; otherwise the ack is read and the first cut payload bytes
    // follow, in writes no larger than the channel's capacity.
    for (size_t cut : {size_t(0), size_t(5), size_t(30), size_t(200), payload.size() / 2, payload.size() - 1}) {
        SCOPED_TRACE(cut);
        auto channel = Admit();
        UploadContext ctx = FileUpload("/cut.txt", content);
        ASSERT_EQ(ProtoWriteUploadRequest(*channel, ctx.request), 0);
        if (cut > 0) {
            uint32_t ack = 0;
            ASSERT_EQ(ProtoReadUploadAck(*channel, ack), 0);
            for (size_t sent = 0; sent < cut; sent += Channel::kDefaultCapacity) {
                const size_t n = std::min<size_t>(cut - sent, Channel::kDefaultCapacity);
                ASSERT_EQ(channel->Write(payload.data() + sent, static_cast<uint32_t>(n)), 0);
            }
        }
        // Closing mid-upload leaves the server with a partial payload to discard.
        channel->Close();
    }
    // A connection that sends bytes outside the protocol must not stop the server either.
    auto garbage = Open();
    const std::string junk = "this is not the protocol";
    ASSERT_EQ(garbage->Write(junk.data(), static_cast<uint32_t>(junk.size())), 0);
    ASSERT_EQ(garbage->FlushWrite(0), 0);

    auto channel = Admit();
    // No cut upload added an event or a file to the share.
    EXPECT_TRUE(Pull(*channel, 0).events.empty());
    EXPECT_FALSE(Exists(server_->SharePath("/cut.txt")));
    // The connections' threads delete what they had received.
    const std::string temp = server_->root() + "/tmp";
    // The cleanup happens on the server's side after the clients go, so the folder is polled up to
    // 100 times, 20 ms apart.
    for (int attempt = 0; attempt < 100 && CountEntries(temp) > 0; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CountEntries(temp), 0u);
    // And the whole upload still goes through afterwards.
    Put(*channel, "/cut.txt", content);
    EXPECT_EQ(ReadFileText(server_->SharePath("/cut.txt")), content);
}

TEST_F(ServerTest, RequestLogNamesEachRequest) {
    auto channel = Admit();
    Put(*channel, "/logged.txt", "x");
    PullEventContext ctx;
    ctx.session = "made-up";
    ASSERT_EQ(ProtoPullEvent(*channel, ctx), 0);
    const uint64_t sync_id = Put(*channel, "/second.txt", "longer content\n");
    int result = 0;
    Download(*channel, "/second.txt", 0, result);
    Download(*channel, "/second.txt", sync_id, result);
    // One tab-separated line per request in order: the admission, both uploads, the refused pull
    // and both downloads; "?" marks the session the server did not know, "-" a field the request
    // lacks, and the last download names its base sync id.
    const std::vector<std::string> expected = {
        "SCMD_REQUEST_CONNECT\talice#1\t-\t1\t-\t-\t-",
        "SCMD_EVT_RECV_2\talice#1\t/logged.txt\t1\t0\t0\t1",
        "SCMD_EVT_PULL\t?\t-\t6\t-\t-\t-",
        "SCMD_EVT_RECV_2\talice#1\t/second.txt\t1\t0\t0\t15",
        "SCMD_EVT_SEND\talice#1\t/second.txt\t1\t0\t0\t15",
        "SCMD_EVT_SEND\talice#1\t/second.txt\t16\t" + std::to_string(sync_id) + "\t-\t-",
    };
    EXPECT_EQ(server_->RequestLogLines(), expected);
}

// A server started with settings other than the defaults.
class ConfiguredServerTest : public ServerTest {
protected:
    static constexpr const char* kPassKey = "01020304";
    // The pull limit and size limit used by the tests below, passed to the server as arguments.
    static constexpr uint32_t kEventsPerPull = 2;
    static constexpr uint64_t kMaxFileSize = 1000;

    TestServerProcess::Options ServerOptions() const override {
        TestServerProcess::Options options;
        // The pass key is given both to the server here and to the client in
        // PasswordsTravelUnderTheSharedKey.
        options.extra_args = {"--pass-key", kPassKey, "--events-per-pull", std::to_string(kEventsPerPull),
                              "--max-file-size", std::to_string(kMaxFileSize)};
        return options;
    }
};

TEST_F(ConfiguredServerTest, LongBacklogComesInSeveralPulls) {
    auto channel = Admit();
    std::vector<uint64_t> ids;
    // Each file's content is its own path.
    for (const char* path : {"/1", "/2", "/3"}) ids.push_back(Put(*channel, path, path));
    const PullEventContext first = Pull(*channel, 0);
    // The limit of 2 cuts the first pull after two events, and its new sync id is the second
    // upload's, so the next pull resumes right after it.
    ASSERT_EQ(first.events.size(), kEventsPerPull);
    EXPECT_EQ(first.newSyncId, ids[1]);
    const PullEventContext rest = Pull(*channel, first.newSyncId);
    ASSERT_EQ(rest.events.size(), 1u);
    EXPECT_EQ(rest.events[0].path, "/3");
    EXPECT_EQ(rest.newSyncId, ids[2]);
}

TEST_F(ConfiguredServerTest, PasswordsTravelUnderTheSharedKey) {
    auto channel = Open();
    std::string session;
    // Without the server's key set on the client, the password does not match.
    EXPECT_EQ(ProtoAuth2(*channel, kTestServerUser, kTestServerPassword, "client", 0, session),
              -SYNC_ERR_BAD_PASSWORD);
    EncChallenge key;
    ASSERT_TRUE(ParseEncChallenge(kPassKey, key));
    SetEncChallenge(key);
    EXPECT_EQ(ProtoAuth2(*channel, kTestServerUser, kTestServerPassword, "client", 0, session), 0);
    // The default challenge is restored so later tests authenticate as before.
    SetEncChallenge(kDefaultEncChallenge);
}

TEST_F(ConfiguredServerTest, RefusesFilesAboveTheLimit) {
    auto channel = Admit();
    // One byte over the limit is refused with a quota error, while exactly the limit is accepted.
    UploadContext ctx = FileUpload("/big", std::string(kMaxFileSize + 1, 'b'));
    ASSERT_EQ(Upload(*channel, ctx), 0);
    EXPECT_EQ(ProtoResp2ErrorCode(ctx.response), -SYNC_ERR_QUOTA);
    EXPECT_EQ(Put(*channel, "/small", std::string(kMaxFileSize, 's')) > 0, true);
}

TEST(FaultRuleTest, ParsesRulesAndRejectsBadOnes) {
    struct Case {
        const char* line;
        bool valid;
        uint8_t command;
        FaultAction action;
        uint64_t value;
        // -1 stands for always, and a rule without a count gets 1.
        int64_t remaining;
    } cases[] = {
        {"pull respond 7", true, SCMD_EVT_PULL, FaultAction::kRespond, 7, 1},
        {"19 close-after 100 x3", true, SCMD_EVT_RECV_2, FaultAction::kCloseAfter, 100, 3},
        {"any delay 50 always", true, 0, FaultAction::kDelay, 50, -1},
        {"download dotdot-path once", true, SCMD_EVT_SEND, FaultAction::kDotDotPath, 0, 1},
        {"download bad-checksum x2", true, SCMD_EVT_SEND, FaultAction::kBadChecksum, 0, 2},
        {"pull event-count 1000000 always", true, SCMD_EVT_PULL, FaultAction::kEventCount, 1000000, -1},
        {"download payload-size 0", true, SCMD_EVT_SEND, FaultAction::kPayloadSize, 0, 1},
        {"download content-size 18446744073709551615", true, SCMD_EVT_SEND, FaultAction::kContentSize,
         UINT64_MAX, 1},
        {"download attr-size 3 x2", true, SCMD_EVT_SEND, FaultAction::kAttrSize, 3, 2},
        {"download attr-payload-size 70000", true, SCMD_EVT_SEND, FaultAction::kAttrPayloadSize, 70000, 1},
        {"pull path-as /a /.. x3", true, SCMD_EVT_PULL, FaultAction::kPathAs, 0, 3},
        {"pull path-as /a", false, 0, FaultAction::kRespond, 0, 0},
        {"pull path-as /a /b%4", false, 0, FaultAction::kRespond, 0, 0},
        {"pull path-as /a /b%zz", false, 0, FaultAction::kRespond, 0, 0},
        {"pull respond 1", false, 0, FaultAction::kRespond, 0, 0},
        {"pull respond", false, 0, FaultAction::kRespond, 0, 0},
        {"pull explode", false, 0, FaultAction::kRespond, 0, 0},
        {"nothing respond 7", false, 0, FaultAction::kRespond, 0, 0},
        {"pull bad-seqid x0", false, 0, FaultAction::kRespond, 0, 0},
        {"pull respond 7 once extra", false, 0, FaultAction::kRespond, 0, 0},
        {"upload respond-after-data 9 x2", true, SCMD_EVT_RECV_2, FaultAction::kRespondAfterData, 9, 2},
        {"upload respond-after-data 1", false, 0, FaultAction::kRespond, 0, 0},
        {"upload respond-after-data 256", false, 0, FaultAction::kRespond, 0, 0},
    };
    for (const Case& c : cases) {
        FaultRule rule;
        std::string error;
        ASSERT_EQ(ParseFaultRule(c.line, rule, error), c.valid) << c.line;
        // An error message is set exactly when parsing fails.
        EXPECT_EQ(error.empty(), c.valid) << c.line;
        if (!c.valid) continue;
        EXPECT_EQ(rule.command, c.command);
        EXPECT_EQ(rule.action, c.action);
        EXPECT_EQ(rule.value, c.value);
        EXPECT_EQ(rule.remaining, c.remaining);
    }
}

TEST(FaultRuleTest, PathsTakeEscapesAndTheEmptyPath) {
    struct Case {
        const char* line;
        const char* real;
        std::string sent;
    } cases[] = {
        {"pull path-as /a /..", "/a", "/.."},
        {"pull path-as /a \"\"", "/a", ""},
        {"pull path-as /a%20b /x%2F%2Fy", "/a b", "/x//y"},
        {"pull path-as /a /b%0Ac%00", "/a", std::string("/b\nc\0", 5)},
        {"pull path-as /cafe%CC%81 /caf%C3%A9", "/cafe\xcc\x81", "/caf\xc3\xa9"},
    };
    // Paths may be percent-escaped, including a slash, a newline or a zero byte, and "" gives the
    // empty path.
    for (const Case& c : cases) {
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ParseFaultRule(c.line, rule, error)) << c.line << ": " << error;
        EXPECT_EQ(rule.real_path, c.real) << c.line;
        EXPECT_EQ(rule.sent_path, c.sent) << c.line;
    }
}

// "at PATH" keeps a rule for one entry, with or without a count before it.
TEST(FaultRuleTest, AtPathKeepsARuleForOneEntry) {
    struct Case {
        const char* line;
        bool valid;
        std::optional<std::string> at;
        int64_t remaining;
    } cases[] = {
        {"remove respond 17", true, std::nullopt, 1},
        {"remove respond 17 at /a", true, "/a", 1},
        {"remove respond 17 x3 at /a%20b", true, "/a b", 3},
        {"upload respond-after-data 2 always at /d/e.txt", true, "/d/e.txt", -1},
        {"remove respond 17 at", false, std::nullopt, 0},
        {"remove respond 17 at /a%zz", false, std::nullopt, 0},
        {"remove respond 17 at /a once", false, std::nullopt, 0},
        {"remove respond 17 at /a /b", false, std::nullopt, 0},
        {"pull path-as /a /b at /a", false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        FaultRule rule;
        std::string error;
        ASSERT_EQ(ParseFaultRule(c.line, rule, error), c.valid) << c.line;
        if (!c.valid) continue;
        // at_path is empty unless the rule ends in "at PATH", which must be the last word.
        EXPECT_EQ(rule.at_path, c.at) << c.line;
        EXPECT_EQ(rule.remaining, c.remaining) << c.line;
    }
}

// A rule kept for an entry waits for a request that names it, and then
// replaces what the command's general rules planned.
TEST(FaultRuleTest, ARuleKeptForAnEntryJoinsOnlyItsRequests) {
    FaultInjector faults;
    for (const char* line : {"remove respond 9 x2 at /a", "remove respond 2 always", "remove delay 10 always"}) {
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ParseFaultRule(line, rule, error));
        // An entry rule with a count of two and two general rules that never run out.
        faults.AddRule(rule);
    }
    std::vector<int> answers;
    // /b gets the general 2, the next two /a requests use up the entry rule's 9, and the last /a
    // falls back to the general 2.
    for (const char* path : {"/b", "/a", "/a", "/a"}) {
        FaultPlan plan = faults.Take(SCMD_EVT_REMOVE);
        EXPECT_EQ(plan.delay_ms, 10u);
        // TakeFor merges the entry's rules into the plan from Take and keeps what the entry's
        // rules leave unset.
        faults.TakeFor(SCMD_EVT_REMOVE, path, plan);
        EXPECT_EQ(plan.delay_ms, 10u) << "a general rule is kept where the entry's rules say nothing";
        // A plan with no answer override is recorded as 1.
        answers.push_back(plan.respond.value_or(1));
    }
    EXPECT_EQ(answers, (std::vector<int>{2, 9, 9, 2}));
    FaultPlan upload = faults.Take(SCMD_EVT_RECV_2);
    // The entry rule is for remove, so an upload naming /a gets no answer override.
    faults.TakeFor(SCMD_EVT_RECV_2, "/a", upload);
    EXPECT_EQ(upload.respond, std::nullopt);
}

// A path rule is used up by the answers that name its entry, not by the
// first request that comes along.
TEST(FaultRuleTest, APathRuleIsUsedOnlyForItsEntry) {
    FaultInjector faults;
    FaultRule rule;
    std::string error;
    ASSERT_TRUE(ParseFaultRule("pull path-as /a /%2E%2E/a x2", rule, error));
    faults.AddRule(rule);
    // Other paths and other commands pass unchanged and do not use up the rule.
    EXPECT_EQ(faults.SentPath(SCMD_EVT_PULL, "/b"), "/b");
    EXPECT_EQ(faults.SentPath(SCMD_EVT_SEND, "/a"), "/a");
    EXPECT_EQ(faults.SentPath(SCMD_EVT_PULL, "/a"), "/../a");
    EXPECT_EQ(faults.SentPath(SCMD_EVT_PULL, "/a"), "/../a");
    // After two uses the real path is sent again.
    EXPECT_EQ(faults.SentPath(SCMD_EVT_PULL, "/a"), "/a");
}

TEST(FaultRuleTest, EachRequestTakesOneRuleOfEachActionUntilUsedUp) {
    FaultInjector faults;
    for (const char* line : {"pull respond 2 x2", "any delay 10", "pull respond 9"}) {
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ParseFaultRule(line, rule, error));
        faults.AddRule(rule);
    }
    // One respond rule and the any-command delay rule join the first pull's plan.
    const FaultPlan first = faults.Take(SCMD_EVT_PULL);
    EXPECT_EQ(first.respond, 2);
    EXPECT_EQ(first.delay_ms, 10u);
    EXPECT_EQ(faults.Take(SCMD_EVT_PULL).respond, 2);
    // A download takes no pull rule.
    EXPECT_EQ(faults.Take(SCMD_EVT_SEND).respond, std::nullopt);
    // Once the x2 rule is spent the next pull rule's 9 applies, and after it nothing is left.
    EXPECT_EQ(faults.Take(SCMD_EVT_PULL).respond, 9);
    EXPECT_EQ(faults.Take(SCMD_EVT_PULL).respond, std::nullopt);
}

}  // namespace
