// The test server's side of a connection: requests one after the other,
// each read by its handler's request readers and answered, on a share
// that lives for the whole run.
#include "FuzzPeer.h"
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "Accounts.h"
#include "Connection.h"
#include "FaultInjector.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoFilePayload.h"
#include "ProtoRecords.h"
#include "ProtoSync.h"
#include "RequestLog.h"
#include "ServerOptions.h"
#include "ShareStore.h"

#include <functional>

namespace {

// The account text parsed by FuzzServer joins these three with colons, and the seeds send the same
// user, password and session, so seeded requests reach an account the server knows.
const char kUser[] = "fuzz";
const char kPassword[] = "fuzz-password";
const char kSession[] = "fuzz-session";

// One instance lives for the whole process (a static in FuzzOne), so the share under the scratch
// "server" directory and its account carry over from one input to the next, and files a run leaves
// behind are seen by later runs.
class FuzzServer {
public:
    FuzzServer() {
        options_.root = FuzzScratchPath("server");
        // Small limits keep every exchange quick.
        options_.max_file_size = 1 << 20;
        options_.events_per_pull = 64;
        std::string error;
        // error is filled only by accounts_.Parse, so a failing store or log open reports with
        // whatever that string holds.
        if (store_.Open(options_.root, true) != 0 ||
            accounts_.Parse(std::string(kUser) + ":" + kPassword + ":" + kSession + "\n", error) != 0 ||
            log_.Open("") != 0)
            FuzzFail("cannot set up the server: %s", error.c_str());
    }

    ServerContext& context() { return context_; }

private:
    ServerOptions options_;
    ShareStore store_;
    Accounts accounts_;
    FaultInjector faults_;
    RequestLog log_;
    StopFlag stop_{0};
    // Declared last because it binds references to the members above; members are built in
    // declaration order, so moving it up would bind to members not yet constructed.
    ServerContext context_{options_, store_, accounts_, faults_, log_, stop_};
};

// Writes the upload request, then its data blocks; the content goes as a temporary file whose
// checksum is taken from the bytes just written, so the two agree; -1 if that file cannot be
// created, otherwise the first nonzero writer result.
int Upload(Channel& c, const std::string& path, const std::string& bytes) {
    UploadRequest request;
    request.session = kSession;
    request.base = ObjectID{0, path};
    // Only the content and common attribute blocks are announced, so ProtoWriteUploadData sends
    // just those two.
    request.data_blocks = kBlockContent | kBlockCommonAttr;
    request.attributes.mtime = 1700000000;
    request.content.size = bytes.size();
    request.content.data = TempFile(FuzzScratchDir());
    if (request.content.data.create() != 0) return -1;
    FuzzWriteFile(request.content.data.getPath(), bytes.data(), bytes.size());
    request.content.checksum = FileChecksum(request.content.data.getPath());
    int result = ProtoWriteUploadRequest(c, request);
    if (result == 0) result = ProtoWriteUploadData(c, request, request.data_blocks);
    return result;
}

// A send-event request for the object, then a sync-block section asking for every block; each
// write runs only if the one before returned 0.
int Download(Channel& c, const std::string& path) {
    int result = ProtoWriteBasicRequest(c, SCMD_EVT_SEND, 0, kSession);
    if (result == 0) result = ProtoWriteObjectId(c, ObjectID{0, path});
    if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_SYNC_BLOCK, kBlockAll);
    return result;
}

int Remove(Channel& c, const std::string& path) {
    int result = ProtoWriteBasicRequest(c, SCMD_EVT_REMOVE, 0, kSession);
    if (result == 0) result = ProtoWriteObjectId(c, ObjectID{0, path});
    return result;
}

// The bytes the given writers put on a channel, used as the peer's input in a seed.
std::string Requests(const std::function<int(Channel&)>& write) { return RecordWire(write); }

}  // namespace

// Each input plays the client's side of one connection, served to its end; 0 is returned whatever
// the server made of it.
int FuzzOne(const uint8_t* data, size_t size) {
    static FuzzServer server;
    FuzzPeer peer(data, size);
    ServeConnection(server.context(), peer.TakeSocket());
    return 0;
}

std::vector<FuzzSeed> FuzzSeeds() {
    // Requests the daemon's writers send, alone and as one connection's
    // conversation. The server answers everything, so every seed is taken.
    return {
        {"valid-connect", Requests([](Channel& c) { return ProtoWriteConnRequest(c, kSession); }), true},
        {"valid-pull", Requests([](Channel& c) { return ProtoWritePullEventRequest(c, kSession, 0); }), true},
        {"valid-upload", Requests([](Channel& c) { return Upload(c, "/docs/a.txt", std::string(9000, 'a')); }), true},
        {"valid-conversation", Requests([](Channel& c) {
             // Connect, create a directory, upload into it, pull, download and remove; each step
             // runs only after the previous one wrote, so a failing writer leaves a seed cut at
             // that point.
             int result = ProtoWriteConnRequest(c, kSession);
             if (result == 0) result = ProtoWriteUploadRequest(c, kSession, 0, kFileTypeDirectory, kFileOpCreate, "/dir");
             if (result == 0) result = Upload(c, "/dir/b.txt", "hello");
             if (result == 0) result = ProtoWritePullEventRequest(c, kSession, 0);
             if (result == 0) result = Download(c, "/dir/b.txt");
             if (result == 0) result = Remove(c, "/dir/b.txt");
             return result;
         }),
         true},
        {"valid-auth", Requests([](Channel& c) { return ProtoWriteAuthRequest(c, kUser, kPassword, "fuzz@host"); }), true},
        {"valid-check-user", Requests([](Channel& c) { return ProtoWriteCheckUser(c, kUser, kPassword); }), true},
        {"valid-test-connection", Requests([](Channel& c) { return ProtoWriteHeader(c, 0, SCMD_TEST_CONN); }), true},
        {"valid-auth2", Requests([](Channel& c) {
             int result = ProtoWriteHeader(c, 0, SCMD_AUTH_2);
             // The first request field is empty and the user and password are filled, then client
             // and view-id sections follow.
             if (result == 0) result = ProtoWriteAuth2Request(c, Auth2Request{"", kUser, kPassword});
             if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_CLIENT, std::string("fuzz@host"));
             if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_VIEW_ID, uint64_t{1});
             return result;
         }),
         true},
        {"valid-list-view", Requests([](Channel& c) {
             int result = ProtoWriteHeader(c, 0, SCMD_LIST_VIEW);
             // Only the session is filled here, unlike the auth2 seed, which leaves it empty and
             // sends user and password.
             return result == 0 ? ProtoWriteAuth2Request(c, Auth2Request{kSession, "", ""}) : result;
         }),
         true},
        {"valid-unknown-session", Requests([](Channel& c) { return ProtoWritePullEventRequest(c, "nobody", 0); }), true},
        {"valid-escaping-download", Requests([](Channel& c) { return Download(c, "/../../etc/passwd"); }), true},
    };
}
