// The process-wide configuration, read once from client.conf.
#pragma once

#include "UiChannelFormat.h"
#include "ConnectionInfo.h"
#include "SyncSettings.h"

#include <mutex>
#include <string>
#include <vector>

class SFSysInfo {
public:
    static constexpr const char* kDefaultConfigPath = "/tmp/client.conf";
    static constexpr const char* kDefaultPidDir = "/var/run";
    static constexpr int kDefaultUIPort = UiChannel::kDefaultPort;
    static constexpr int kMaxPort = 65535;
    static constexpr int kMaxWorkerCount = 64;
    // Without "worker_count": a worker for each connection the pool may
    // hold but one, which the syncer's pulls keep.
    static constexpr int kConnectionsKeptForTheSyncer = 1;
    static constexpr int kDefaultNativeWorkers = 2;
    static constexpr int kDefaultProtoVersion = 40;
    // Most events of one pull handed to the workers at once; a longer list
    // goes in pieces ("max_pull_events").
    static constexpr int kDefaultMaxPullEvents = 1000000;
    // The event daemon's socket ("fsevent_socket").
    static constexpr const char* kDefaultFseventSocket = "/var/run/fsevent-socket";
    // Set by sync-ui for the event daemon it runs: it takes the place of
    // "fsevent_socket".
    static constexpr const char* kFseventSocketVariable = "SYNC_FSEVENT_SOCKET";
    // Longest pause between two attempts to reach it ("fsevent_retry_ms").
    static constexpr int kDefaultFseventRetryMs = 30000;

    // The one instance; the first call's path is the one read.
    static SFSysInfo& SFSystemInfoGet(const std::string& path = kDefaultConfigPath);

    explicit SFSysInfo(const std::string& path);
    SFSysInfo(const SFSysInfo&) = delete;
    SFSysInfo& operator=(const SFSysInfo&) = delete;

    // Whether client.conf was read; otherwise the placeholders apply.
    bool IsLoaded() const { return loaded_; }
    // The CLIENT_INFO block and any rejected values; called once the
    // logger writes to its destination.
    void LogClientInfo() const;

    const std::string& UserGet() const { return info_.user; }
    const std::string& PassGet() const { return info_.password; }
    const std::string& ClientGet() const { return info_.client; }
    const std::string& SessionGet() const { return info_.session; }
    const std::string& DBLocGet() const { return info_.db_loc; }
    const std::string& CFEDBLocGet() const { return info_.event_db; }
    const std::string& SignLocGet() const { return info_.sign_dir; }
    const std::string& CFSTATDBLocGet() const { return info_.file_status_db; }
    const std::string& CWINFODBLocGet() const { return info_.watch_info_db; }
    const std::string& EXCEPLISTLocGet() const { return info_.excep_list; }
    // These two change while running: copies taken under the object mutex.
    std::string IPGet() const;
    std::string FolderLocGet() const;

    std::string CnModeGet() const { return connection_mode_; }
    std::string ProxySrvIPGet() const { return proxy_.address; }
    std::string ProxyUsrNameGet() const { return proxy_.user; }
    std::string ProxyUsrPasswordGet() const { return proxy_.password; }
    std::string ProxyHostGet() const { return proxy_.host; }
    std::string ProxyDomainGet() const { return proxy_.domain; }
    std::string TunnelSrvIPGet() const { return tunnel_address_; }
    std::string PidDirGet() const { return pid_dir_; }

    bool IsUseProxy() const { return proxy_.use; }
    bool IsUseSysProxy() const { return proxy_.use_system; }
    bool IsUseSSL() const { return use_ssl_; }
    bool IsUseTunnel() const { return use_tunnel_; }
    int ProxySrvPortGet() const { return proxy_.port; }
    int TunnelSrvPortGet() const { return tunnel_port_; }
    int UIPortGet() const { return ui_port_; }

    // How TLS peers are checked ("tls_verify", "ca_file", "server_cert_name").
    bool IsTlsVerify() const { return tls_verify_; }
    std::string CAFileGet() const { return ca_file_; }
    std::string ServerCertNameGet() const { return server_cert_name_; }
    // The relay service ("tunnel_host", "tunnel_cert_name", "tunnel_key_multiplier",
    // "tunnel_key_addend", "tunnel_iv").
    std::string TunnelHostGet() const { return tunnel_host_; }
    std::string TunnelCertNameGet() const { return tunnel_cert_name_; }
    RelayKey TunnelKeyGet() const { return tunnel_key_; }
    int MaxPullEventsGet() const { return max_pull_events_; }
    std::string FseventSocketGet() const { return fsevent_socket_; }
    int FseventRetryMsGet() const { return fsevent_retry_ms_; }
    // The sync engine's waits and limits; fixed after start-up.
    const SyncSettings& SyncSettingsGet() const { return sync_settings_; }

    int ProtoVersionGet() const;
    int WorkerCountGet() const;
    int PortGet() const;
    bool IsShare() const;
    bool IsNativeClient() const;
    bool IsEncrypt() const;

    void FolderLocSet(const std::string& folder);
    void ReloadIP(const std::string& path);

    void Lock() const { mutex_.lock(); }
    void Unlock() const { mutex_.unlock(); }

private:
    struct SF_SYSINFO {
        std::string user;
        std::string password;
        std::string client;
        std::string session;
        std::string server;
        std::string watch;
        std::string db_loc;
        std::string event_db;
        std::string sign_dir;
        std::string file_status_db;
        std::string watch_info_db;
        std::string excep_list;
    };
    struct ProxySettings {
        bool use = false;
        bool use_system = false;
        std::string address;
        int port = 0;
        std::string user;
        std::string password;
        std::string host;
        std::string domain;
    };

    void LoadPlaceholders();
    void LoadSettings(class Config& config);
    void ApplyFallbacks();
    int CheckedPort(class Config& config, const char* key, int fallback);
    void LoadTransportSettings(class Config& config);
    void CheckedUnsigned(class Config& config, const char* key, uint32_t& value);
    int CheckedCount(class Config& config, const char* key, int fallback);

    mutable std::mutex mutex_;
    bool loaded_ = false;
    SF_SYSINFO info_;
    ProxySettings proxy_;
    bool use_tunnel_ = false;
    std::string tunnel_address_;
    int tunnel_port_ = 0;
    std::string connection_mode_;
    int port_ = 0;
    int worker_count_ = 0;
    int proto_version_ = 0;
    bool use_ssl_ = false;
    bool native_client_ = false;
    bool share_ = false;
    std::string pid_dir_ = kDefaultPidDir;
    int ui_port_ = kDefaultUIPort;
    int max_pull_events_ = kDefaultMaxPullEvents;
    bool tls_verify_ = true;
    std::string ca_file_;
    std::string server_cert_name_;
    std::string tunnel_host_ = TunnelInfo::kDefaultHost;
    std::string tunnel_cert_name_;
    RelayKey tunnel_key_;
    std::string fsevent_socket_ = kDefaultFseventSocket;
    int fsevent_retry_ms_ = kDefaultFseventRetryMs;
    SyncSettings sync_settings_;
    std::vector<std::string> rejected_;
};
