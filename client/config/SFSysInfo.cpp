/*
 * Loads the client's settings, including TLS, tunnel and event-daemon options, from a key=value
 * configuration into one process-wide SFSysInfo, and answers getters under a mutex. The
 * constructor reads the file once: a readable file goes through LoadSettings and
 * LoadTransportSettings, an unreadable one through LoadPlaceholders. ApplyFallbacks then fills
 * names, worker count and protocol version in either case. Refused values are only collected in
 * rejected_ until LogClientInfo logs them, and ReloadIP later rereads just the server and port.
 */
#include "SFSysInfo.h"

#include "CodePage.h"
#include "Config.h"
#include "Logger.h"
#include "PassCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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

// Sixteen hex digits, two for each byte of the 8-byte tunnel IV.
constexpr size_t kIvHexDigits = 16;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits pair up with the high nibble first: "0aff..." starts with the bytes 10 and 255.
bool ParseIv(const std::string& text, std::array<uint8_t, 8>& iv) {
    if (text.size() != kIvHexDigits) return false;
    for (size_t i = 0; i < iv.size(); ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        iv[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

// A decimal or 0x-prefixed hexadecimal 32-bit number, nothing else.
bool ParseUnsigned32(const std::string& text, uint32_t& value) {
    // strtoull would skip leading blanks and negate a leading '-', so the first character is
    // checked before it runs. errno catches overflow, *end catches trailing text, and the last
    // bound refuses values such as "4294967296". With base 0, "0x10" reads as 16.
    if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed > UINT32_MAX) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

}  // namespace

// Only the first call builds the instance and any later path is ignored; C++11 makes the local
// static's initialisation thread-safe.
SFSysInfo& SFSysInfo::SFSystemInfoGet(const std::string& path) {
    static SFSysInfo instance(path);
    return instance;
}

SFSysInfo::SFSysInfo(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Config config;
    // loaded_ records whether the file could be read and picks real settings or placeholders.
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

// A value inside 0..kMaxPort is returned as parsed. One outside that range is noted and replaced
// by fallback, and an empty value also gives fallback.
int SFSysInfo::CheckedPort(Config& config, const char* key, int fallback) {
    const std::string text = config[key];
    const int port = Config::ParseInt(text);
    if (port < 0 || port > kMaxPort) {
        rejected_.push_back(std::string(key) + " " + text + " is not a port");
        return fallback;
    }
    return text.empty() ? fallback : port;
}

// Unlike CheckedPort, an empty value returns fallback before parsing, so only a written value that
// is not positive is noted.
int SFSysInfo::CheckedCount(Config& config, const char* key, int fallback) {
    const std::string text = config[key];
    if (text.empty()) return fallback;
    const int value = Config::ParseInt(text);
    if (value <= 0) {
        rejected_.push_back(std::string(key) + " " + text + " is not a positive count");
        return fallback;
    }
    return value;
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
    // Not checked here: ApplyFallbacks bounds both counts afterwards.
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
    // The proxy password goes from the native code page to UTF-8, is decoded by SyncPassDec and is
    // converted back into proxy_.password. This happens after any pass_key has been set.
    NativeStrToUTF8(config["ProxyPassword"], encoded);
    SyncPassDec(encoded, decoded);
    UTF8ToNativeStr(decoded, proxy_.password);

    use_tunnel_ = IsTrue(config["UseTunnel"]);
    tunnel_address_ = config["TunnelSrvIP"];
    tunnel_port_ = CheckedPort(config, "TunnelSrvPort", 0);
    connection_mode_ = config["ConnectionMode"];
    use_ssl_ = IsTrue(config["UseSSL"]);
    LoadTransportSettings(config);

    if (!config["pid_dir"].empty()) pid_dir_ = config["pid_dir"];
    ui_port_ = CheckedPort(config, "ui_port", kDefaultUIPort);
    max_pull_events_ = CheckedCount(config, "max_pull_events", kDefaultMaxPullEvents);
    // The file's fsevent_socket is used first, and then the environment variable named by
    // kFseventSocketVariable replaces it when that variable is set and non-empty, so the
    // environment wins.
    if (!config["fsevent_socket"].empty()) fsevent_socket_ = config["fsevent_socket"];
    const char* ui_event_socket = getenv(kFseventSocketVariable);
    if (ui_event_socket != nullptr && ui_event_socket[0] != '\0') fsevent_socket_ = ui_event_socket;
    fsevent_retry_ms_ = CheckedCount(config, "fsevent_retry_ms", kDefaultFseventRetryMs);

    // This has to come before ApplyFallbacks, which reads sync_settings_.max_connections;
    // SyncSettings adds its own refusals to rejected_.
    sync_settings_.Load(config, rejected_);

    // Every database and list sits directly under db_loc: db_loc "/data" gives
    // "/data/event-db.sqlite". After placeholders they keep their initial values.
    const std::string& db = info_.db_loc;
    info_.event_db = db + "/" + "event-db.sqlite";
    info_.sign_dir = db + "/" + "sign";
    info_.file_status_db = db + "/" + "file-status.sqlite";
    info_.watch_info_db = db + "/" + "watch-info.sqlite";
    info_.excep_list = db + "/" + "excep.list";
}

// ParseUnsigned32 writes value only on success, so an empty or refused text leaves the member as
// it was.
void SFSysInfo::CheckedUnsigned(Config& config, const char* key, uint32_t& value) {
    const std::string text = config[key];
    if (text.empty()) return;
    if (!ParseUnsigned32(text, value)) rejected_.push_back(std::string(key) + " " + text + " is not a 32-bit number");
}

void SFSysInfo::LoadTransportSettings(Config& config) {
    const std::string verify = config["tls_verify"];
    // Only the exact text "false" turns verification off.
    if (verify == "false") {
        tls_verify_ = false;
    } else if (!verify.empty() && verify != "true") {
        // Anything unclear keeps the check on.
        rejected_.push_back("tls_verify " + verify + " is neither true nor false");
    }
    ca_file_ = config["ca_file"];
    server_cert_name_ = config["server_cert_name"];
    tunnel_cert_name_ = config["tunnel_cert_name"];
    // An empty tunnel_host keeps tunnel_host_ as initialised.
    if (!config["tunnel_host"].empty()) tunnel_host_ = config["tunnel_host"];
    CheckedUnsigned(config, "tunnel_key_multiplier", tunnel_key_.multiplier);
    CheckedUnsigned(config, "tunnel_key_addend", tunnel_key_.addend);
    const std::string iv = config["tunnel_iv"];
    if (!iv.empty() && !ParseIv(iv, tunnel_key_.iv)) rejected_.push_back("tunnel_iv is not 16 hex digits");
}

void SFSysInfo::ApplyFallbacks() {
    // Without a user, the session stands in for it. Without a client, the name becomes the user
    // followed by kClientNameSuffix.
    if (info_.user.empty()) info_.user = info_.session;
    if (info_.client.empty()) info_.client = info_.user + kClientNameSuffix;
    if (worker_count_ > kMaxWorkerCount) {
        rejected_.push_back("worker_count " + std::to_string(worker_count_) + " is too large");
        worker_count_ = 0;
    }
    // A count that is absent, below 1 or reset above gets a default. A native client takes
    // kDefaultNativeWorkers; otherwise the workers get every connection that sync_settings_ allows
    // except kConnectionsKeptForTheSyncer, capped at kMaxWorkerCount.
    if (worker_count_ < 1) {
        worker_count_ = native_client_ ? kDefaultNativeWorkers
                                       : std::min(kMaxWorkerCount,
                                                  sync_settings_.max_connections - kConnectionsKeptForTheSyncer);
    }
    if (proto_version_ < 1) proto_version_ = kDefaultProtoVersion;
}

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
    // The event daemon socket is logged in both modes, just before the refused values.
    LOG_INFO("  event daemon socket: %s\n", fsevent_socket_.c_str());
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
