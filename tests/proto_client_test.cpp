/*
 * Drives the client side of the binary request and response protocol against a server role played
 * in a second thread, checking both what the client writes and how it reads each reply. The
 * Exchange fixture holds a connected pair of channels. Serve starts a PeerThread running scripted
 * server steps while the test body calls the client function, and the thread is destroyed before
 * the next round. The malformed tests instead feed raw bytes, built with the big-endian helpers,
 * from a RawPeer and check the code returned. The SFAPI tests go through real loopback TCP and
 * Unix socket listeners.
 */
#include "ErrorCodes.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoServer.h"
#include "SFAPI.h"
#include "SocketPeer.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// ExpectSession compares what the server reads against this value, so every request that carries a
// session is checked for the exact text.
const std::string kSession = "f00dcafe-session";

// A client channel and a server channel played by a thread.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        // A side that gives up early must not keep the other waiting long.
        pair_.client.SetTimeout(5);
        pair_.server.SetTimeout(5);
    }
    // Runs |server| on the server channel while the test drives the client.
    void Serve(std::function<void(Channel&)> server) {
        // The lambda copies server because the std::function argument ends with this call while
        // the thread keeps running.
        peer_ = std::make_unique<PeerThread>([this, server] { server(pair_.server); });
    }
    void TearDown() override { peer_.reset(); }

    // Reads a request header and checks its command.
    static void ExpectRequest(Channel& server, uint8_t command) {
        uint8_t received = 0;
        // ASSERT in a void helper returns only from the helper; the server script then goes on
        // with its next step.
        ASSERT_EQ(ProtoReadRequestHeader(server, received), 0);
        EXPECT_EQ(received, command);
    }
    static void ExpectSession(Channel& server) {
        std::string session;
        ASSERT_EQ(ProtoReadSession(server, session), 0);
        EXPECT_EQ(session, kSession);
    }

    ChannelPair pair_;
    std::unique_ptr<PeerThread> peer_;
};

TEST_F(Exchange, ConnectionRequestGrantsKeepAlive) {
    // Each case gives the response code sent, the keep-alive value sent, the expected return and
    // the expected keep-alive. Code 9 sends no section, returns -8 and resets alive from 99 to 0.
    struct Case {
        uint8_t code;
        uint32_t alive;
        int result;
        uint32_t alive_out;
    } cases[] = {{1, 30, 0, 30}, {1, 0, 0, 0}, {9, 0, -8, 0}};
    for (const Case& c : cases) {
        Serve([&](Channel& server) {
            ExpectRequest(server, SCMD_REQUEST_CONNECT);
            ExpectSession(server);
            ProtoWriteResponse(server, SCMD_REQUEST_CONNECT, c.code);
            // The keep-alive section follows only a code-1 response, so the client must not wait
            // for it otherwise.
            if (c.code == 1) ProtoWriteSection(server, ZPROTO_ID_ALIVE, c.alive);
            server.FlushWrite(0);
        });
        ASSERT_EQ(ProtoWriteConnRequest(pair_.client, kSession), 0);
        uint32_t alive = 99;
        EXPECT_EQ(ProtoReadConnResponse(pair_.client, alive), c.result);
        EXPECT_EQ(alive, c.alive_out);
        // Ending the server thread here lets the next case start a fresh script on the same pair
        // of channels.
        peer_.reset();
    }
}

TEST_F(Exchange, PullEventsBuildsServerEvents) {
    const std::vector<Event> sent = [] {
        Event file, dir;
        file.type = EV_ADD;
        file.flags = EV_FLAG_SERVER;
        file.sync_id = 11;
        file.path = "/docs/a.txt";
        dir.type = EV_REMOVE;
        dir.flags = EV_FLAG_SERVER | EV_FLAG_DIR;
        dir.sync_id = 12;
        dir.path = "/old";
        return std::vector<Event>{file, dir};
    }();
    Serve([&](Channel& server) {
        ExpectRequest(server, SCMD_EVT_PULL);
        ExpectSession(server);
        uint64_t since = 0;
        // The client must send the since value of 10 it was given.
        EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_SID, since), 0);
        EXPECT_EQ(since, 10u);
        ProtoWriteResponse(server, SCMD_EVT_PULL, 1);
        // Sync id 12 goes with the list; the client hands it back separately from the events.
        ProtoWriteEvents(server, 12, sent);
        server.FlushWrite(0);
    });
    ASSERT_EQ(ProtoWritePullEventRequest(pair_.client, kSession, 10), 0);
    uint8_t code = 0;
    ASSERT_EQ(ProtoReadResponse(pair_.client, SCMD_EVT_PULL, code), 0);
    ASSERT_EQ(code, 1);
    uint64_t sync_id = 0;
    std::vector<Event> events;
    ASSERT_EQ(ProtoReadEvents(pair_.client, sync_id, events), 0);
    EXPECT_EQ(sync_id, 12u);
    ASSERT_EQ(events.size(), 2u);
    // The file event prints size 0 and an empty hash because the sent event set neither; the
    // directory event prints no size or hash at all.
    EXPECT_EQ(events[0].toString(), "Event<EV_ADD>: [11] /docs/a.txt (server,file) size = 0, hash = ");
    EXPECT_EQ(events[1].toString(), "Event<EV_REMOVE>: [12] /old (server,dir)");
}

TEST_F(Exchange, EmptyEventListKeepsNewSyncId) {
    Serve([](Channel& server) {
        // No response header is sent here, because ProtoReadEvents reads only the event list; an
        // empty list still carries the new sync id 500.
        ProtoWriteEvents(server, 500, {});
        server.FlushWrite(0);
    });
    uint64_t sync_id = 0;
    std::vector<Event> events;
    EXPECT_EQ(ProtoReadEvents(pair_.client, sync_id, events), 0);
    EXPECT_EQ(sync_id, 500u);
    EXPECT_TRUE(events.empty());
}

TEST_F(Exchange, NodeOperationReadsDescriptionUnlessRemoving) {
    ObjectInfo file;
    file.sync_id = 90;
    file.file_type = kFileTypeFile;
    file.file_status = 1;
    file.path = "/f";
    file.updater = "alice";
    file.mtime = 1700000000;
    file.size = 1234;
    file.hash = "abcd";
    ObjectInfo dir = file;
    dir.file_type = kFileTypeDirectory;
    dir.path = "/d";
    // Only the create cases get an object description back; the remove case is answered with the
    // code alone.
    struct Case {
        uint8_t file_type;
        uint8_t file_op;
        ObjectInfo reply;
        bool sends_info;
    } cases[] = {{kFileTypeFile, kFileOpRemove, file, false},
                 {kFileTypeFile, kFileOpCreate, file, true},
                 {kFileTypeDirectory, kFileOpCreate, dir, true}};
    for (const Case& c : cases) {
        Serve([&](Channel& server) {
            ExpectRequest(server, SCMD_EVT_RECV);
            ExpectSession(server);
            uint64_t sync_id = 0;
            uint8_t type = 9, op = 9;
            std::string path;
            // The client must send the sync id, file type, operation and path it was given, in the
            // order ProtoReadUploadSections reads them.
            ASSERT_EQ(ProtoReadUploadSections(server, sync_id, type, op, path), 0);
            EXPECT_EQ(sync_id, 5u);
            EXPECT_EQ(type, c.file_type);
            EXPECT_EQ(op, c.file_op);
            EXPECT_EQ(path, c.reply.path);
            ProtoWriteResponse(server, SCMD_EVT_RECV, 1);
            if (c.sends_info) ProtoWriteObjectInfo(server, c.reply);
            // A marker after the message shows where the client stopped.
            ProtoWriteSection(server, ZPROTO_ID_RES, static_cast<uint8_t>(77));
            server.FlushWrite(0);
        });
        ObjectInfo info;
        ASSERT_EQ(ProtoDoNodeOperation(pair_.client, kSession, 5, c.file_type, c.file_op, c.reply.path, info), 0);
        if (c.sends_info) {
            EXPECT_EQ(info.sync_id, 90u);
            EXPECT_EQ(info.file_type, c.file_type);
            EXPECT_EQ(info.path, c.reply.path);
            EXPECT_EQ(info.updater, "alice");
            EXPECT_EQ(info.mtime, 1700000000u);
            // For a directory the client ends up with size 0 and an empty hash, even though the
            // ObjectInfo given to the server held 1234 and a hash.
            EXPECT_EQ(info.size, c.file_type == kFileTypeFile ? 1234u : 0u);
            EXPECT_EQ(info.hash, c.file_type == kFileTypeFile ? "abcd" : "");
        }
        uint8_t marker = 0;
        // A one-byte section reads as 2 bytes, an id plus the value. Finding the marker right
        // after the reply shows the client read exactly the reply and nothing more.
        EXPECT_EQ(ProtoReadSection(pair_.client, ZPROTO_ID_RES, marker), 2);
        EXPECT_EQ(marker, 77);
        peer_.reset();
    }
}

TEST_F(Exchange, NodeOperationConflictIsMapped) {
    Serve([](Channel& server) {
        ExpectRequest(server, SCMD_EVT_RECV);
        // Response code 9 with nothing after it; the call returns -8, as in the connection case.
        ProtoWriteResponse(server, SCMD_EVT_RECV, 9);
        server.FlushWrite(0);
    });
    ObjectInfo info;
    EXPECT_EQ(ProtoDoNodeOperation(pair_.client, kSession, 1, kFileTypeFile, kFileOpCreate, "/c", info), -8);
}

TEST_F(Exchange, DownloadRequestSections) {
    Serve([](Channel& server) {
        ExpectRequest(server, SCMD_EVT_SEND);
        ExpectSession(server);
        uint64_t sync_id = 0;
        std::string path;
        // No response is sent, because the test checks only the sections of the download request.
        ASSERT_EQ(ProtoReadDownloadSections(server, sync_id, path), 0);
        EXPECT_EQ(sync_id, 44u);
        EXPECT_EQ(path, "/x/y.bin");
    });
    EXPECT_EQ(ProtoWriteDownloadRequest(pair_.client, kSession, 44, "/x/y.bin"), 0);
}

TEST_F(Exchange, FirstGenerationAuthAndUserCheck) {
    Serve([](Channel& server) {
        ExpectRequest(server, SCMD_AUTH);
        std::string user, password, client;
        EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_USER, user), 0);
        // The password section is read with the decoding reader and must come back as the plain
        // text the client was given.
        EXPECT_GE(ProtoReadDecSection(server, ZPROTO_ID_PASSWD, password), 0);
        EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_CLIENT, client), 0);
        EXPECT_EQ(user, "alice");
        EXPECT_EQ(password, "s3cret");
        EXPECT_EQ(client, "alice@host");
        ProtoWriteResponse(server, SCMD_AUTH, 1);
        ProtoWriteSection(server, ZPROTO_ID_SESSION, kSession);
        server.FlushWrite(0);

        ExpectRequest(server, SCMD_USER_CHECK);
        EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_USER, user), 0);
        EXPECT_GE(ProtoReadDecSection(server, ZPROTO_ID_PASSWD, password), 0);
        // Response code 5 to the user check makes the client return -13 and leave serial
        // untouched.
        ProtoWriteResponse(server, SCMD_USER_CHECK, 5);
        server.FlushWrite(0);
    });
    ASSERT_EQ(ProtoWriteAuthRequest(pair_.client, "alice", "s3cret", "alice@host"), 0);
    std::string session;
    EXPECT_EQ(ProtoReadAuthResult(pair_.client, session), 0);
    EXPECT_EQ(session, kSession);
    ASSERT_EQ(ProtoWriteCheckUser(pair_.client, "alice", "s3cret"), 0);
    std::string serial = "unchanged";
    EXPECT_EQ(ProtoReadCheckUserResult(pair_.client, serial), -13);
    EXPECT_EQ(serial, "unchanged");
}

// By session: no user name or password travels; by password: no session.
TEST_F(Exchange, SecondGenerationAuthSendsOneKindOfCredentials) {
    for (bool by_session : {true, false}) {
        Serve([&](Channel& server) {
            ExpectRequest(server, SCMD_AUTH_2);
            uint32_t meta = 9;
            uint8_t type = 9;
            ASSERT_GT(ProtoReadSection(server, ZPROTO_ID_META_BLOCK, meta), 0);
            ASSERT_GT(ProtoReadSection(server, ZPROTO_ID_AUTH_TYPE, type), 0);
            // The meta block is zero in both variants; the auth type is 1 by session and 0 by
            // password.
            EXPECT_EQ(meta, 0u);
            EXPECT_EQ(type, by_session ? 1 : 0);
            std::string text;
            if (by_session) {
                EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_SESSION, text), 0);
                EXPECT_EQ(text, kSession);
            } else {
                EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_USER, text), 0);
                EXPECT_EQ(text, "bob");
                EXPECT_GE(ProtoReadDecSection(server, ZPROTO_ID_PASSWD, text), 0);
                EXPECT_EQ(text, "pw");
            }
            uint64_t view = 0;
            EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_CLIENT, text), 0);
            // View id 3, the client's fourth argument, follows the client name in both variants.
            EXPECT_GT(ProtoReadSection(server, ZPROTO_ID_VIEW_ID, view), 0);
            EXPECT_EQ(view, 3u);
            ProtoWriteResponse(server, SCMD_AUTH_2, 1);
            ProtoWriteSection(server, ZPROTO_ID_SESSION, std::string("new-session"));
            server.FlushWrite(0);
        });
        std::string session;
        const int result = by_session ? ProtoAuth2BySession(pair_.client, kSession, "client", 3, session)
                                      : ProtoAuth2(pair_.client, "bob", "pw", "client", 3, session);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(session, "new-session");
        peer_.reset();
    }
}

TEST_F(Exchange, ViewListing) {
    Serve([](Channel& server) {
        ExpectRequest(server, SCMD_LIST_VIEW);
        Auth2Request request;
        // Listing views by session sends sections that the server reads with the second-generation
        // auth request parser.
        ASSERT_EQ(ProtoReadAuth2Request(server, request), 0);
        EXPECT_EQ(request.session, kSession);
        ProtoWriteResponse(server, SCMD_LIST_VIEW, 1);
        // Two views are sent; the client must keep their order, since views[1] is checked.
        ProtoWriteViews(server, {View{1, "Home"}, View{2, "Team"}});
        server.FlushWrite(0);
    });
    std::vector<View> views;
    ASSERT_EQ(ProtoListViewBySession(pair_.client, kSession, views), 0);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[1].id, 2u);
    EXPECT_EQ(views[1].name, "Team");
}

TEST_F(Exchange, ConnectionTest) {
    Serve([](Channel& server) {
        ExpectRequest(server, SCMD_TEST_CONN);
        ProtoWriteResponse(server, SCMD_TEST_CONN, 1);
        ProtoWriteSection(server, ZPROTO_ID_PROTO_VERSION, static_cast<uint8_t>(40));
        ProtoWriteSection(server, ZPROTO_ID_SERIAL_NUMBER, std::string("SN-1"));
        ProtoWriteSection(server, ZPROTO_ID_SERVER_ID, std::string("srv"));
        server.FlushWrite(0);
        // A second round answers with code 18 and no sections, for which the client returns -10.
        ExpectRequest(server, SCMD_TEST_CONN);
        ProtoWriteResponse(server, SCMD_TEST_CONN, 18);
        server.FlushWrite(0);
    });
    uint8_t version = 0;
    std::string serial, server_id;
    ASSERT_EQ(ProtoTestConnection(pair_.client, version, serial, server_id), 0);
    EXPECT_EQ(version, 40);
    EXPECT_EQ(serial, "SN-1");
    EXPECT_EQ(server_id, "srv");
    EXPECT_EQ(ProtoTestConnection(pair_.client, version, serial, server_id), -10);
}

// A peer that sends garbage, stops mid-message or breaks the rules: the
// client gets the code that names the fault, never a crash or a hang.
struct MalformedCase {
    const char* name;
    std::string reply;  // raw bytes from the peer, which then closes
    // The client-side read to run against the reply; it returns the code under test.
    std::function<int(Channel&)> read;
    int result;
};

// A response header: the 4-byte magic, one fixed byte, the command byte and two zero bytes, 8
// bytes in all.
std::string Header(uint8_t command) {
    return BigEndian(kProtoMagic, 4) + std::string(1, '\x28') + std::string(1, static_cast<char>(command)) +
           BigEndian(0, 2);
}
// A section is an id byte followed by a fixed-width big-endian value: 2 bytes in all for 8 bits, 5
// for 32 bits.
std::string Section8(uint8_t id, uint8_t value) { return std::string{static_cast<char>(id), static_cast<char>(value)}; }
std::string Section32(uint8_t id, uint32_t value) { return std::string(1, static_cast<char>(id)) + BigEndian(value, 4); }
// Nine bytes in all, the length the hand-written pull-event server passes to Write.
std::string Section64(uint8_t id, uint64_t value) { return std::string(1, static_cast<char>(id)) + BigEndian(value, 8); }
// A text section is an id, a 2-byte big-endian length, then the bytes with no terminator.
std::string Text(uint8_t id, const std::string& text) {
    return std::string(1, static_cast<char>(id)) + BigEndian(text.size(), 2) + text;
}
// One event as the client reads it: sequence, sync id, type, status and path. The cases expect
// sequences to count up from 0, and the bad ones jump to 5 or 3.
std::string EventEntry(uint32_t sequence, const std::string& path) {
    return Section32(ZPROTO_ID_SEQID, sequence) + Section64(ZPROTO_ID_SID, 1) + Section8(ZPROTO_ID_FILETYPE, 0) +
           Section8(ZPROTO_ID_FILESTATUS, 1) + Text(ZPROTO_ID_PATH, path);
}

int ReadConn(Channel& channel) {
    uint32_t alive = 0;
    return ProtoReadConnResponse(channel, alive);
}
int ReadEventList(Channel& channel) {
    uint64_t sync_id = 0;
    std::vector<Event> events;
    // A cap of 100 events; the case declaring 101 returns -5, not the -2 of an early end, even
    // though no events follow.
    return ProtoReadEvents(channel, sync_id, events, 100);
}
int ReadViews(Channel& channel) {
    std::vector<View> views;
    return ProtoListView(channel, "u", "p", views);
}
int ReadAuth(Channel& channel) {
    std::string session;
    return ProtoReadAuthResult(channel, session);
}

TEST(ProtoMalformed, EachFaultGivesItsCode) {
    // Cases whose bytes stop before a whole message expect -2; complete bytes with a wrong magic,
    // command, section id, length or count expect -5.
    const MalformedCase cases[] = {
        {"wrong magic", BigEndian(0x25521815, 4) + "\x28\x0e" + BigEndian(0, 2), ReadConn, -5},
        {"wrong response command", Header(SCMD_AUTH) + Section8(ZPROTO_ID_RES, 1), ReadConn, -5},
        {"unexpected section id", Header(SCMD_REQUEST_CONNECT) + Section8(ZPROTO_ID_TYPE, 1), ReadConn, -5},
        {"alive of the wrong section", Header(SCMD_REQUEST_CONNECT) + Section8(ZPROTO_ID_RES, 1) +
                                           Section32(ZPROTO_ID_SEQID, 1), ReadConn, -5},
        {"truncated header", BigEndian(kProtoMagic, 4) + "\x28", ReadConn, -2},
        {"truncated section", Header(SCMD_REQUEST_CONNECT) + Section8(ZPROTO_ID_RES, 1) + std::string("\x1e\x00", 2), ReadConn, -2},
        {"nothing at all", "", ReadConn, -2},
        {"session longer than the capacity",
         Header(SCMD_AUTH) + Section8(ZPROTO_ID_RES, 1) + "\x06" + BigEndian(8193, 2) + std::string(8193, 's'),
         ReadAuth, -5},
        {"bad sequence id", Section64(ZPROTO_ID_SID, 7) + Section64(ZPROTO_ID_EVT_COUNT, 2) + EventEntry(0, "/a") +
                                EventEntry(5, "/b"), ReadEventList, -5},
        {"event count above the cap", Section64(ZPROTO_ID_SID, 7) + Section64(ZPROTO_ID_EVT_COUNT, 101),
         ReadEventList, -5},
        {"event list cut short", Section64(ZPROTO_ID_SID, 7) + Section64(ZPROTO_ID_EVT_COUNT, 3) +
                                     EventEntry(0, "/a"), ReadEventList, -2},
        {"view count above the cap", Header(SCMD_LIST_VIEW) + Section8(ZPROTO_ID_RES, 1) +
                                         Section32(ZPROTO_ID_VIEW_COUNT, kMaxViewCount + 1), ReadViews, -5},
        {"bad view sequence", Header(SCMD_LIST_VIEW) + Section8(ZPROTO_ID_RES, 1) +
                                  Section32(ZPROTO_ID_VIEW_COUNT, 1) + Section32(ZPROTO_ID_SEQID, 1), ReadViews, -5},
        {"version text of two numbers", Text(ZPROTO_ID_PROTO_VERSION_2, "1.2"),
         [](Channel& c) { ProtocolVersion v; return ProtoReadProtocolVersion(c, v); }, -5},
    };
    for (const MalformedCase& c : cases) {
        RawPeer pair;
        WriteRaw(pair.peer.get(), c.reply);
        // Shut our sending side so a reader waiting for more sees the end;
        // the peer keeps reading whatever request the client sends.
        shutdown(pair.peer.get(), SHUT_WR);
        EXPECT_EQ(c.read(pair.channel), c.result) << c.name;
    }
}

TEST(ProtoMalformed, BadSequenceKeepsEventsReadBefore) {
    RawPeer pair;
    WriteRaw(pair.peer.get(), Section64(ZPROTO_ID_SID, 7) + Section64(ZPROTO_ID_EVT_COUNT, 2) +
                                  EventEntry(0, "/first") + EventEntry(5, "/second"));
    uint64_t sync_id = 0;
    std::vector<Event> events;
    // The second entry's sequence of 5 is refused. This low-level reader keeps the first event,
    // whereas SFAPIPullEvent, tested below, empties the list.
    EXPECT_EQ(ProtoReadEvents(pair.channel, sync_id, events), -5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, "/first");
}

// The self-contained calls open their own channel: over TCP when the
// address is set, else over the local socket.
TEST(SFAPI, CallsOverTcpAndLocalSocket) {
    TestDir dir;
    LoopbackListener tcp;
    UnixListener local(dir / "server.sock");
    // AuthInfo fields in order: local socket path, TCP address, port and session. The TCP case
    // leaves the path empty, and the local case leaves the address empty and the port 0.
    struct Case {
        const char* name;
        AuthInfo auth;
        std::function<UniqueFd()> accept;
    } cases[] = {
        {"tcp", AuthInfo{"", "127.0.0.1", static_cast<uint32_t>(tcp.port()), kSession}, [&] { return tcp.Accept(); }},
        {"local", AuthInfo{dir / "server.sock", "", 0, kSession}, [&] { return local.Accept(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerThread server([&] {
            Channel channel(Channel::kDefaultCapacity, kTestInterval);
            // release passes the accepted descriptor to the channel, so UniqueFd does not keep
            // hold of it.
            ASSERT_EQ(channel.Open(c.accept().release(), false, true), 0);
            uint8_t command = 0;
            ASSERT_EQ(ProtoReadRequestHeader(channel, command), 0);
            EXPECT_EQ(command, SCMD_EVT_RECV);
            std::string session, path;
            uint64_t sync_id = 0;
            uint8_t type = 0, op = 0;
            ASSERT_EQ(ProtoReadSession(channel, session), 0);
            ASSERT_EQ(ProtoReadUploadSections(channel, sync_id, type, op, path), 0);
            EXPECT_EQ(type, kFileTypeDirectory);
            EXPECT_EQ(op, kFileOpCreate);
            ObjectInfo info;
            info.file_type = kFileTypeDirectory;
            info.sync_id = 8;
            info.path = path;
            ProtoWriteResponse(channel, SCMD_EVT_RECV, 1);
            ProtoWriteObjectInfo(channel, info);
            channel.FlushWrite(0);
            // The client closes its channel when done.
            uint8_t byte;
            EXPECT_EQ(channel.ReadByte(byte), -2);
        });
        ObjectInfo info;
        // Creating a directory sends a node operation with directory type and create op, as the
        // server script checks, and fills info from the reply's sync id 8 and path.
        EXPECT_EQ(SFAPICreateDirectory(c.auth, 3, "/new", info), 0);
        EXPECT_EQ(info.sync_id, 8u);
        EXPECT_EQ(info.path, "/new");
    }
}

TEST(SFAPI, PullEventEmptiesListOnBadEvents) {
    LoopbackListener tcp;
    PeerThread server([&] {
        UniqueFd fd = tcp.Accept();
        Channel channel(Channel::kDefaultCapacity, kTestInterval);
        ASSERT_EQ(channel.Open(fd.release(), false, true), 0);
        uint8_t command = 0;
        ASSERT_EQ(ProtoReadRequestHeader(channel, command), 0);
        std::string session;
        uint64_t since = 0;
        ProtoReadSession(channel, session);
        ProtoReadSection(channel, ZPROTO_ID_SID, since);
        ProtoWriteResponse(channel, SCMD_EVT_PULL, 1);
        // Written by hand in two parts rather than with ProtoWriteEvents, so the entry sequence
        // can jump from 0 to 3.
        channel.Write(Section64(ZPROTO_ID_SID, 9).data(), 9);
        const std::string rest = Section64(ZPROTO_ID_EVT_COUNT, 2) + EventEntry(0, "/a") + EventEntry(3, "/b");
        channel.Write(rest.data(), static_cast<uint32_t>(rest.size()));
        channel.FlushWrite(0);
    });
    AuthInfo auth{"", "127.0.0.1", static_cast<uint32_t>(tcp.port()), kSession};
    uint64_t new_sync_id = 0;
    // Starts with one element to show that the call clears the list on failure instead of leaving
    // stale entries.
    std::vector<Event> events(1);
    EXPECT_EQ(SFAPIPullEvent(auth, 0, new_sync_id, events), -5);
    EXPECT_TRUE(events.empty());
}

TEST(SFAPI, NoServerIsAnIOError) {
    int port;
    {
        // The listener closes when the block ends, leaving a port that nothing listens on.
        LoopbackListener closed;
        port = closed.port();
    }
    TestDir dir;
    ObjectInfo info;
    AuthInfo tcp{"", "127.0.0.1", static_cast<uint32_t>(port), kSession};
    AuthInfo local{dir / "nobody.sock", "", 0, kSession};
    // Both connection paths give -2 when nothing answers: TCP to the closed port and the local
    // socket at a path never created.
    EXPECT_EQ(SFAPIRemoveFile(tcp, 1, "/f", info), -2);
    EXPECT_EQ(SFAPIRemoveDirectory(local, 1, "/d", info), -2);
    uint8_t version = 0;
    std::string serial, id;
    EXPECT_EQ(SFAPITestConnection("127.0.0.1", port, version, serial, id), -2);
    ProxyInfo proxy;
    TunnelInfo tunnel;
    // The proxy and tunnel variant also returns -2, here with default ProxyInfo and TunnelInfo.
    EXPECT_EQ(ProtoTestConnectionProxyTunnel("127.0.0.1", port, proxy, tunnel, true, version, serial, id), -2);
}

}  // namespace
