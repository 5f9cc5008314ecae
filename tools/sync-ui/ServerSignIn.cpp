/*
 * Each exchange builds a channel with the stored maker, gives it kTimeoutSeconds and opens it to
 * the stored address and port. It then runs the protocol calls, and once the channel is open
 * OpenChannel closes it on every return. A failed open is reported as kConnectFailed, which
 * Describe and IsUnreachable recognise; other codes come from the protocol calls.
 * ChannelForConfiguration and SignInFor build makers from the configuration's transport settings.
 */
#include "ServerSignIn.h"

#include "ChannelFactory.h"
#include "ErrorCodes.h"
#include "ProtoClient.h"
#include "SFSysInfo.h"
#include "TransportSettings.h"

namespace {

// A connect request asks for a connection's lifetime; the answer alone
// tells whether the session is good.
constexpr int kConnectFailed = -SYNC_ERR_IO;
constexpr int kProtocolGenerationDivisor = 10;

// Versions up to 3 are their own major; higher ones are divided by kProtocolGenerationDivisor, so
// 3 gives 3 and 25 gives 2.
int ProtocolMajor(int proto_version) {
    return proto_version <= 3 ? proto_version : proto_version / kProtocolGenerationDivisor;
}

// Owns an open channel and closes it when the scope ends, so every return after the open still
// closes it.
class OpenChannel {
public:
    explicit OpenChannel(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ~OpenChannel() {
        if (channel_) channel_->Close();
    }
    Channel& get() { return *channel_; }

private:
    std::unique_ptr<Channel> channel_;
};

}  // namespace

ServerSignIn::ServerSignIn(ChannelMaker make_channel, std::string address, int port)
    : make_channel_(std::move(make_channel)), address_(std::move(address)), port_(port) {}

ServerSignIn::ServerSignIn(std::string address, int port)
    : ServerSignIn([]() { return std::make_unique<Channel>(); }, std::move(address), port) {}

std::unique_ptr<Channel> ServerSignIn::Connect(int& result) {
    std::unique_ptr<Channel> channel = make_channel_();
    channel->SetTimeout(kTimeoutSeconds);
    // Any non-zero return from Open becomes kConnectFailed, and the unopened channel is destroyed
    // with the unique_ptr.
    if (channel->Open(address_.c_str(), port_, false) != 0) {
        result = kConnectFailed;
        return nullptr;
    }
    result = 0;
    return channel;
}

int ServerSignIn::ListViews(const std::string& user, const std::string& password, std::vector<View>& views) {
    int result = 0;
    std::unique_ptr<Channel> channel = Connect(result);
    if (!channel) return result;
    OpenChannel open(std::move(channel));
    return ProtoListView(open.get(), user, password, views);
}

int ServerSignIn::SignIn(const std::string& user, const std::string& password, const std::string& client,
                         const View* view, std::string& session) {
    int result = 0;
    std::unique_ptr<Channel> channel = Connect(result);
    if (!channel) return result;
    OpenChannel open(std::move(channel));
    // With a view the sign-in is one ProtoAuth2 call; without one, the request is written and the
    // result read only when the write returned 0.
    if (view != nullptr) return ProtoAuth2(open.get(), user, password, client, view->id, session);
    result = ProtoWriteAuthRequest(open.get(), user, password, client);
    if (result == 0) result = ProtoReadAuthResult(open.get(), session);
    return result;
}

int ServerSignIn::CheckSession(const std::string& session) {
    int result = 0;
    std::unique_ptr<Channel> channel = Connect(result);
    if (!channel) return result;
    OpenChannel open(std::move(channel));
    uint32_t alive = 0;
    // A failed write skips the read, and its code is returned.
    result = ProtoWriteConnRequest(open.get(), session);
    if (result == 0) result = ProtoReadConnResponse(open.get(), alive);
    return result;
}

std::string ServerSignIn::Describe(int code) const {
    const std::string server = address_ + ":" + std::to_string(port_);
    switch (code) {
    case SYNC_SUCCESS: return "signed in";
    case kConnectFailed: return "cannot reach the server " + server;
    case -SYNC_ERR_BAD_USER: return "the server " + server + " does not know the account";
    case -SYNC_ERR_BAD_PASSWORD: return "the server " + server + " refused the password";
    case -SYNC_ERR_AUTH: return "the server " + server + " refused the session";
    case -SYNC_ERR_NO_ENTRY: return "the server " + server + " does not offer that share";
    default: return "the server " + server + " answered " + std::to_string(code) + " " + GetErrorString(code);
    }
}

bool IsAccountRefusal(int code) {
    return code == -SYNC_ERR_AUTH || code == -SYNC_ERR_BAD_USER || code == -SYNC_ERR_BAD_PASSWORD;
}

bool IsUnreachable(int code) { return code == kConnectFailed; }

ServerSignIn::ChannelMaker ChannelForConfiguration(const SFSysInfo& conf) {
    const TransportSettings transport = TransportSettingsFromConfig(conf, ProtocolMajor(conf.ProtoVersionGet()));
    // The settings are captured by value, so the maker does not depend on |conf| after this
    // returns.
    return [transport]() {
        return CreateChannelByConnectionType(transport.proxy, transport.tunnel, transport.use_tls, transport.trust);
    };
}

ServerSignIn SignInFor(const SFSysInfo& conf) {
    return ServerSignIn(ChannelForConfiguration(conf), conf.IPGet(), conf.PortGet());
}
