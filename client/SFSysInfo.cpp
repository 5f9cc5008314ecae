/*
 * Loads the client's settings from a key=value configuration into one process-wide SFSysInfo and
 * answers getters under a mutex. The constructor reads the file once: a readable file goes through
 * LoadSettings, an unreadable one through LoadPlaceholders, and ApplyFallbacks then fills what
 * either leaves empty. Values refused while loading are only collected in rejected_, and
 * LogClientInfo is where they reach the log. ReloadIP later rereads just the server and port.
 */
#include "SFSysInfo.h"

#include "CodePage.h"
#include "Config.h"
#include "Logger.h"
#include "PassCodec.h"

#define LOG_COMPONENT "sysinfo_mgr"
#define LOG_UNIT "sysinfo-mgr"

namespace {

constexpr const char* kPlaceholderSession = "sessiondummy";
constexpr const char* kPlaceholderWatch = "/syncfolder";
constexpr const char* kPlaceholderDBLoc = ".";
constexpr int kPlaceholderPort = 7690;
constexpr const char* kClientNameSuffix = "@Quillbox";
constexpr const char* kNativeSocketPath = "/tmp/sfsock";

bool IsTrue(const std::string& value) { return value == "true"; }

}  // namespace

// Only the first call builds the instance; the path passed to any later call is ignored. C++11
// makes the local static's initialisation thread-safe.
SFSysInfo& SFSysInfo::SFSystemInfoGet(const std::string& path) {
    static SFSysInfo instance(path);
    return instance;
}

SFSysInfo::SFSysInfo(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Config config;
    // loaded_ records whether the file could be read; it picks real settings or placeholders.
    loaded_ = config.read(path.c_str()) == 0;
    if (loaded_) {
        LoadSettings(config);
    } else {
        LoadPlaceholders();
    }
    ApplyFallbacks();
}

void SFSysInfo::LoadPlaceholders() {
    // No built-in account: an unreadable file must not log in anywhere.
    info_.session = kPlaceholderSession;
    info_.watch = kPlaceholderWatch;
    info_.db_loc = kPlaceholderDBLoc;
    port_ = kPlaceholderPort;
}

// A value inside 0..kMaxPort is returned as parsed. One outside that range is noted in rejected_
// and replaced by fallback, and an empty value also gives fallback.
int SFSysInfo::CheckedPort(Config& config, const char* key, int fallback) {
    const std::string text = config[key];
    const int port = Config::ParseInt(text);
    if (port < 0 || port > kMaxPort) {
        rejected_.push_back(std::string(key) + " " + text + " is not a port");
        return fallback;
    }
    return text.empty() ? fallback : port;
}

void SFSysInfo::LoadSettings(Config& config) {
    info_.user = config["user"];
    info_.password = config["password"];
    info_.client = config["client"];
    info_.session = config["session"];
    info_.server = config["server"];
    info_.watch = config["watch"];
    info_.db_loc = config["db_loc"];
    port_ = CheckedPort(config, "port", 0);
    native_client_ = IsTrue(config["native_client"]);
    share_ = IsTrue(config["is_share"]);
    // Not checked here: ApplyFallbacks bounds worker_count_ and proto_version_ afterwards.
    worker_count_ = config.get_int("worker_count");
    proto_version_ = config.get_int("proto_version");
    proxy_.use = IsTrue(config["UseProxy"]);
    proxy_.use_system = IsTrue(config["UseSysProxy"]);
    proxy_.address = config["ProxySrvIP"];
    proxy_.port = CheckedPort(config, "ProxySrvPort", 0);
    proxy_.user = config["ProxyUsrName"];
    proxy_.host = config["ProxyHost"];
    proxy_.domain = config["ProxyDomain"];

    const std::string key_text = config["pass_key"];
    EncChallenge key;
    // An empty pass_key leaves the current challenge as it is; a malformed one is noted and also
    // leaves it.
    if (!key_text.empty()) {
        if (ParseEncChallenge(key_text, key)) {
            SetEncChallenge(key);
        } else {
            rejected_.push_back("pass_key is not 8 hex digits");
        }
    }
    std::string encoded, decoded;
    // The stored proxy password goes from the native code page to UTF-8, is decoded by SyncPassDec
    // and is converted back into proxy_.password. This happens after any pass_key has been set.
    NativeStrToUTF8(config["ProxyPassword"], encoded);
    SyncPassDec(encoded, decoded);
    UTF8ToNativeStr(decoded, proxy_.password);

    use_tunnel_ = IsTrue(config["UseTunnel"]);
    tunnel_address_ = config["TunnelSrvIP"];
    tunnel_port_ = CheckedPort(config, "TunnelSrvPort", 0);
    connection_mode_ = config["ConnectionMode"];
    use_ssl_ = IsTrue(config["UseSSL"]);

    if (!config["pid_dir"].empty()) pid_dir_ = config["pid_dir"];
    ui_port_ = CheckedPort(config, "ui_port", kDefaultUIPort);
    const std::string max_events = config["max_pull_events"];
    // max_pull_events_ keeps its previous value unless ParseInt reads the text as a positive
    // number; any other written value is noted.
    if (!max_events.empty()) {
        const int value = Config::ParseInt(max_events);
        if (value > 0) {
            max_pull_events_ = value;
        } else {
            rejected_.push_back("max_pull_events " + max_events + " is not a positive count");
        }
    }

    // SyncSettings loads the sync engine's keys and adds its own refusals to the same rejected_
    // list.
    sync_settings_.Load(config, rejected_);

    // Every database and list sits directly under db_loc: db_loc "/data" gives
    // "/data/event-db.sqlite". Only this path sets them, so after placeholders they keep their
    // initial values.
    const std::string& db = info_.db_loc;
    info_.event_db = db + "/" + "event-db.sqlite";
    info_.sign_dir = db + "/" + "sign";
    info_.file_status_db = db + "/" + "file-status.sqlite";
    info_.watch_info_db = db + "/" + "watch-info.sqlite";
    info_.excep_list = db + "/" + "excep.list";
}

void SFSysInfo::ApplyFallbacks() {
    // Without a user, the session stands in for it. Without a client, the name becomes the user
    // followed by kClientNameSuffix, so a file with only a session gets both.
    if (info_.user.empty()) info_.user = info_.session;
    if (info_.client.empty()) info_.client = info_.user + kClientNameSuffix;
    // A count above kMaxWorkerCount is noted and reset to 0, so the next line replaces it with the
    // default for the client kind.
    if (worker_count_ > kMaxWorkerCount) {
        rejected_.push_back("worker_count " + std::to_string(worker_count_) + " is too large");
        worker_count_ = 0;
    }
    if (worker_count_ < 1) worker_count_ = native_client_ ? kDefaultNativeWorkers : kDefaultWorkers;
    if (proto_version_ < 1) proto_version_ = kDefaultProtoVersion;
}

// Holds the mutex while logging. In native mode the fixed domain socket path is shown instead of
// server and port, and each refused value follows as a warning.
void SFSysInfo::LogClientInfo() const {
    std::lock_guard<std::mutex> guard(mutex_);
    LOG_INFO("CLIENT_INFO:\n");
    LOG_INFO("  watch: %s\n", info_.watch.c_str());
    LOG_INFO("  db_loc: %s\n", info_.db_loc.c_str());
    if (native_client_) {
        LOG_INFO("  domain socket: %s\n", kNativeSocketPath);
    } else {
        LOG_INFO("  server: %s\n", info_.server.c_str());
        LOG_INFO("  port: %d\n", port_);
    }
    for (const std::string& note : rejected_) LOG_WARNING("client.conf: %s; value ignored\n", note.c_str());
}

std::string SFSysInfo::IPGet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return info_.server;
}

std::string SFSysInfo::FolderLocGet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return info_.watch;
}

int SFSysInfo::ProtoVersionGet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return proto_version_;
}

int SFSysInfo::WorkerCountGet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return worker_count_;
}

int SFSysInfo::PortGet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return port_;
}

bool SFSysInfo::IsShare() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return share_;
}

bool SFSysInfo::IsNativeClient() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return native_client_;
}

bool SFSysInfo::IsEncrypt() const { return false; }

void SFSysInfo::FolderLocSet(const std::string& folder) {
    std::lock_guard<std::mutex> guard(mutex_);
    info_.watch = folder;
}

// Rereads only the server and port. An unreadable file or a port outside 0..kMaxPort changes
// neither, so the two change together; every other setting keeps its value from construction.
void SFSysInfo::ReloadIP(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Config config;
    if (config.read(path.c_str()) != 0) return;
    const std::string port_text = config["port"];
    const int port = Config::ParseInt(port_text);
    if (port < 0 || port > kMaxPort) {
        LOG_WARNING("client.conf: port %s is not a port; value ignored\n", port_text.c_str());
        return;
    }
    info_.server = config["server"];
    port_ = port;
    LOG_INFO("CLIENT_INFO Reload ip & port:\n");
    LOG_INFO("  ip: %s\n", info_.server.c_str());
    LOG_INFO("  port: %d\n", port_);
}
