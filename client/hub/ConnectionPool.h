// The small fixed set of server connections that the syncer and the
// workers share. A task takes a connection for one exchange, opens or
// re-uses its channel, and gives it back; connections that the server keeps
// alive go to the front and are taken next. The task manager owns the pool.
#pragma once

#include "Channel.h"
#include "ConnectionInfo.h"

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

class ConnectionPool {
public:
    static constexpr size_t kPoolSize = 4;
    using ChannelFactory = std::function<std::unique_ptr<Channel>()>;

    // kPoolSize connections of the kind the proxy and tunnel settings
    // select; TLS channels check their peer by |trust|.
    ConnectionPool(const ProxyInfo& proxy, const TunnelInfo& tunnel, bool use_tls,
                   const TlsTrust& trust = TlsTrust());
    // |count| connections whose channels come from |factory|.
    ConnectionPool(size_t count, const ChannelFactory& factory);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Removes the front connection. An empty pool makes the caller wait
    // until one is returned; null only when |stop| turns non-zero meanwhile
    // (noticed within a fraction of a second) or Interrupt is called.
    std::unique_ptr<Connection> Take(const StopFlag* stop = nullptr);
    // Front when still alive at |now|, else back.
    void Return(std::unique_ptr<Connection> connection, uint32_t now);
    void Return(std::unique_ptr<Connection> connection);
    // Wakes every waiting taker so it can check its stop flag at once.
    void Interrupt();

    size_t SizeGet() const;
    ConnectionMode ModeGet() const { return mode_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Connection>> connections_;
    ConnectionMode mode_ = CONNECTION_NORMAL;
    uint64_t interrupts_ = 0;
};
