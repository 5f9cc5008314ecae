// The small fixed set of server connections that the syncer and the
// workers share. A task takes a connection for one exchange, opens or
// re-uses its channel, and gives it back; connections that the server keeps
// alive go to the front and are taken next. The task manager owns the pool.
#pragma once

#include "Channel.h"
#include "ConnectionInfo.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

struct Connection {
    // Seconds since 1970 when the server last granted keep-alive; 0 = not alive.
    uint32_t last_use = 0;
    // Seconds the server keeps the connection open; 0 = not alive.
    uint32_t keep_alive = 0;
    // Created closed; opened by the taker. Never null.
    std::unique_ptr<Channel> channel;

    Connection(ConnectionMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel, bool use_tls,
               const TlsTrust& trust = TlsTrust());
    explicit Connection(std::unique_ptr<Channel> transport);

    // Whether the keep-alive granted at |last_use| still covers |now|.
    bool IsAlive(uint32_t now) const;
    // After an exchange in which the server granted |seconds| of keep-alive
    // (0: none, the channel is closed).
    void Granted(uint32_t seconds, uint32_t now);
    // After a failed exchange: closed and not alive.
    void Drop();
};

// It starts with kPoolSize connections and grows, one connection at a time,
// while every connection is taken and more are wanted, up to its most; the
// connections beyond kPoolSize are closed once the server no longer keeps
// them alive. A server that will not admit one more connection lowers the
// most to what it holds for a while, so the taker waits for a connection
// instead of failing.
class ConnectionPool {
public:
    static constexpr size_t kPoolSize = 4;
    // How long a most lowered by the server holds before growth is tried
    // again.
    static constexpr std::chrono::seconds kLoweredMostHold{60};
    using ChannelFactory = std::function<std::unique_ptr<Channel>()>;

    // kPoolSize connections of the kind the proxy and tunnel settings
    // select, growing to |most|; TLS channels check their peer by |trust|.
    ConnectionPool(const ProxyInfo& proxy, const TunnelInfo& tunnel, bool use_tls, const TlsTrust& trust = TlsTrust(),
                   size_t most = kPoolSize);
    // |count| connections whose channels come from |factory|, growing to
    // |most| (never below |count|).
    ConnectionPool(size_t count, const ChannelFactory& factory, size_t most = 0);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Removes the front connection, or makes one while the pool is below
    // its most. Otherwise an empty pool makes the caller wait until one is
    // returned; null only when |stop| turns non-zero meanwhile (noticed
    // within a fraction of a second) or Interrupt is called.
    std::unique_ptr<Connection> Take(const StopFlag* stop = nullptr);
    // Front when still alive at |now|, else back; a connection beyond the
    // first kPoolSize that is not alive is closed and forgotten instead.
    void Return(std::unique_ptr<Connection> connection, uint32_t now);
    void Return(std::unique_ptr<Connection> connection);
    // The server would not admit |connection|. One beyond the first
    // kPoolSize is closed and forgotten (|connection| left null) and the
    // most lowered to the connections still held: true, and the caller
    // takes another. Otherwise false and |connection| is left as it was.
    bool Shed(std::unique_ptr<Connection>& connection);
    // Wakes every waiting taker so it can check its stop flag at once.
    void Interrupt();

    // Connections waiting in the pool.
    size_t SizeGet() const;
    // Connections that exist, in the pool or taken.
    size_t CountGet() const;
    ConnectionMode ModeGet() const { return mode_; }

private:
    using Clock = std::chrono::steady_clock;

    bool MayGrowLocked(Clock::time_point now);
    void CloseExpiredSurplusLocked(uint32_t now);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Connection>> connections_;
    // Called without the lock: set once, at construction.
    const ChannelFactory factory_;
    ConnectionMode mode_ = CONNECTION_NORMAL;
    size_t base_ = kPoolSize;
    size_t most_ = kPoolSize;
    // The most in force: |most_|, or lower until |lowered_until_|.
    size_t ceiling_ = kPoolSize;
    Clock::time_point lowered_until_{};
    size_t count_ = 0;
    uint64_t interrupts_ = 0;
};
