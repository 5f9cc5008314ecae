// The UI's own exchanges with the sync server: the account's shares (view
// list), signing in (by view, or the first-generation request for servers
// without views) and the check that a session is still accepted. Each call
// opens a channel of its own and closes it on return.
#pragma once

#include "Channel.h"
#include "ProtoRecords.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SFSysInfo;

class ServerSignIn {
public:
    using ChannelMaker = std::function<std::unique_ptr<Channel>()>;
    // Seconds one exchange may go without a byte moving: a person waits.
    static constexpr uint32_t kTimeoutSeconds = 15;

    ServerSignIn(ChannelMaker make_channel, std::string address, int port);
    // Plain TCP to |address|.
    ServerSignIn(std::string address, int port);

    // 0, or the daemon's error code for what went wrong (-2 the server
    // cannot be reached, -12/-13 account or password refused, ...).
    int ListViews(const std::string& user, const std::string& password, std::vector<View>& views);
    // Signs in to |view|, or with the first-generation request when null.
    int SignIn(const std::string& user, const std::string& password, const std::string& client, const View* view,
               std::string& session);
    // 0 when the server accepts |session|, -6 when it refuses it.
    int CheckSession(const std::string& session);

    // "cannot reach 127.0.0.1:7690", "the server refused the password", ...
    std::string Describe(int code) const;

private:
    // An open channel, or null with the failure in |result|.
    std::unique_ptr<Channel> Connect(int& result);

    ChannelMaker make_channel_;
    std::string address_;
    int port_;
};

// Channels of the connection mode client.conf chooses (direct, proxy,
// relay, TLS), as the daemon's.
ServerSignIn::ChannelMaker ChannelForConfiguration(const SFSysInfo& conf);
// One for the server |conf| names.
ServerSignIn SignInFor(const SFSysInfo& conf);

// True for the codes by which a server refuses a session or an account.
bool IsAccountRefusal(int code);
// True when the exchange failed for want of a connection.
bool IsUnreachable(int code);
