/*
 * Turns SFSysInfo's proxy, tunnel and TLS getters into one TransportSettings, converting text
 * settings from the native code page to UTF-8. LogTransportWarnings then reads that result,
 * together with whether UseSSL was asked for and the protocol major. It needs tls_requested
 * separately because use_tls may already have been forced off.
 */
#include "TransportSettings.h"

#include "CodePage.h"
#include "Logger.h"
#include "SFSysInfo.h"

#define LOG_COMPONENT "client_task_mgr_debug"
#define LOG_UNIT "client-task-mgr"

namespace {

// The protocol major whose servers have no TLS, as the warning text says.
constexpr int kProtocolWithoutTls = 3;

std::string Utf8Setting(const std::string& native) {
    std::string utf8;
    NativeStrToUTF8(native, utf8);
    return utf8;
}

ProxyInfo ProxyFromConfig(const SFSysInfo& config) {
    ProxyInfo proxy;
    proxy.use_proxy = config.IsUseProxy();
    proxy.use_system_proxy = config.IsUseSysProxy();
    proxy.address = Utf8Setting(config.ProxySrvIPGet());
    proxy.port = static_cast<uint16_t>(config.ProxySrvPortGet());
    proxy.user = Utf8Setting(config.ProxyUsrNameGet());
    proxy.password = Utf8Setting(config.ProxyUsrPasswordGet());
    proxy.domain = Utf8Setting(config.ProxyDomainGet());
    proxy.host = Utf8Setting(config.ProxyHostGet());
    return proxy;
}

TunnelInfo TunnelFromConfig(const SFSysInfo& config) {
    TunnelInfo tunnel;
    tunnel.use_tunnel = config.IsUseTunnel();
    tunnel.address = Utf8Setting(config.TunnelSrvIPGet());
    tunnel.port = static_cast<uint16_t>(config.TunnelSrvPortGet());
    tunnel.host = Utf8Setting(config.TunnelHostGet());
    tunnel.cert_name = Utf8Setting(config.TunnelCertNameGet());
    tunnel.key = config.TunnelKeyGet();
    return tunnel;
}

TlsTrust TrustFromConfig(const SFSysInfo& config) {
    TlsTrust trust;
    trust.verify_peer = config.IsTlsVerify();
    // The CA file path is passed on as given; only the certificate name is converted to UTF-8.
    trust.ca_file = config.CAFileGet();
    trust.server_name = Utf8Setting(config.ServerCertNameGet());
    return trust;
}

}  // namespace

TransportSettings TransportSettingsFromConfig(const SFSysInfo& config, int proto_major) {
    TransportSettings settings;
    settings.proxy = ProxyFromConfig(config);
    settings.tunnel = TunnelFromConfig(config);
    settings.trust = TrustFromConfig(config);
    // Example: protocol 3 with UseSSL on gives use_tls false, and protocol 4 with UseSSL on gives
    // true.
    settings.use_tls = proto_major != kProtocolWithoutTls && config.IsUseSSL();
    return settings;
}

void LogTransportWarnings(const TransportSettings& settings, bool tls_requested, int proto_major) {
    const ProxyInfo& proxy = settings.proxy;
    // An empty address is not warned about when the system proxy is in use.
    if (proxy.use_proxy && proxy.address.empty() && !proxy.use_system_proxy) {
        LOG_WARNING("User specified an empty proxy address? Is it possible??\n");
    }
    if (tls_requested && proto_major == kProtocolWithoutTls) {
        LOG_WARNING("UseSSL is ignored with protocol 3 (its servers have no TLS): the session travels in clear\n");
    }
    // This also fires when protocol 3 forced TLS off, so a tunnel on protocol 3 logs both this
    // warning and the one above.
    if (settings.tunnel.use_tunnel && !settings.use_tls) {
        LOG_WARNING("The relay tunnel without UseSSL carries the session in plain text after the relay\n");
    }
    // Logged at every start while tls_verify is false, whatever the protocol.
    if (!settings.trust.verify_peer) {
        LOG_WARNING("tls_verify=false: TLS peers are not checked, anyone between here and the server can "
                    "read and change the session\n");
    }
}
