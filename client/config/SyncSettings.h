// The sync engine's waits, limits and time-outs, from client.conf. Every
// one has the value the daemon is meant to run with as its default; tests
// shorten the waits so that a retry takes milliseconds, not seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Config;

struct SyncSettings {
    // Nothing new on the server: the next pull comes after this.
    int pull_interval_ms = 5000;
    // A failure worth another try soon (and the syncer's "abort" pause).
    int retry_wait_ms = 3000;
    // A failure that will not clear soon (authentication, version, an
    // account disabled, a reported connection loss).
    int long_retry_wait_ms = 120000;
    // How often an idle worker looks for work, a paused task looks at its
    // state, and the syncer looks whether the workers are done.
    int idle_poll_ms = 1000;
    // Connection failures are shown to the UI only once they have lasted
    // this long.
    int disconnect_grace_ms = 30000;
    // Seconds a server exchange may go without a byte moving.
    uint32_t channel_timeout = 60;
    // Seconds an upload waits for the server's acknowledgement, and then,
    // once its data is sent, for the server to apply it.
    uint32_t upload_ack_timeout = 30;
    uint32_t upload_apply_timeout = 600;
    // Attempts at one event that keep failing without progress before it
    // is set aside in the exception list.
    int max_event_attempts = 20;
    // The set-aside events are tried again this long after the start (or
    // a resume), then at waits that double up to 64 times this.
    int excep_retry_ms = 120000;
    // The most server connections the syncer and the workers hold at once:
    // exchanges in flight, which a link with a long round trip needs (48
    // brought small files within 3x of rsync's time at a 20 ms round trip).
    int max_connections = 64;

    // Reads the keys present; a value that is not a whole number in its
    // range keeps the default and is described in |rejected|.
    void Load(Config& config, std::vector<std::string>& rejected);
    // The keys Load reads.
    static const std::vector<std::string>& Keys();
};
