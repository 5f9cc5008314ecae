/*
 * Exercises ConnectionPool's two sides: how proxy, tunnel and TLS settings choose the mode and the
 * channel class of every connection, and how connections move through Take and Return. Return puts
 * a connection still within its keep-alive at the front, so it is taken next, and any other at the
 * back. Take blocks on an empty pool until a Return, a set StopFlag or Interrupt. A pool given a
 * most above its size grows while every connection is out, drops grown connections that are
 * refused or no longer alive, and does not go below its starting count.
 */
#include "ConnectionPool.h"
#include "ProxyChannel.h"
#include "ProxySSLChannel.h"
#include "ProxyTunnelChannel.h"
#include "ProxyTunnelSSLChannel.h"
#include "SSLChannel.h"
#include "TunnelChannel.h"
#include "TunnelSSLChannel.h"

#include <gtest/gtest.h>

#include <typeinfo>
#include <vector>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A fixed time in seconds; tests pass kNow plus an offset instead of the real clock so keep-alive
// edges fall on exact seconds.
constexpr uint32_t kNow = 1700000000;

// Makes plain Channel objects, for tests of pool order that do not depend on the connection kind.
ConnectionPool::ChannelFactory PlainChannels() {
    return [] { return std::make_unique<Channel>(); };
}

// A proxy counts only when use_proxy is set and its address is non-empty, while the tunnel needs
// only its flag; each mode gets kPoolSize connections.
TEST(ConnectionPool, ModeFollowsProxyAndTunnelSettings) {
    struct Case {
        const char* name;
        bool use_proxy;
        const char* proxy_address;
        bool use_tunnel;
        ConnectionMode mode;
    } cases[] = {
        {"nothing", false, "", false, CONNECTION_NORMAL},
        {"proxy without address", true, "", false, CONNECTION_NORMAL},
        {"proxy", true, "10.0.0.2", false, CONNECTION_PROXY},
        {"tunnel", false, "10.0.0.2", true, CONNECTION_TUNNEL},
        {"proxy and tunnel", true, "10.0.0.2", true, CONNECTION_PROXY_TUNNEL},
        {"tunnel, proxy without address", true, "", true, CONNECTION_TUNNEL},
    };
    for (const Case& c : cases) {
        ProxyInfo proxy;
        proxy.use_proxy = c.use_proxy;
        proxy.address = c.proxy_address;
        TunnelInfo tunnel;
        tunnel.use_tunnel = c.use_tunnel;
        ConnectionPool pool(proxy, tunnel, false);
        EXPECT_EQ(pool.ModeGet(), c.mode) << c.name;
        EXPECT_EQ(pool.SizeGet(), ConnectionPool::kPoolSize) << c.name;
    }
}

// Every connection of a pool carries the class of its mode and TLS flag;
// TLS asked for is never replaced by a plain channel.
TEST(ConnectionPool, ChannelsAreOfTheConfiguredKind) {
    struct Case {
        bool use_proxy;
        bool use_tunnel;
        bool use_tls;
        const std::type_info& kind;
    } cases[] = {
        {false, false, false, typeid(Channel)},
        {false, false, true, typeid(SSLChannel)},
        {true, false, false, typeid(ProxyChannel)},
        {true, false, true, typeid(ProxySSLChannel)},
        {false, true, false, typeid(TunnelChannel)},
        {false, true, true, typeid(TunnelSSLChannel)},
        {true, true, false, typeid(ProxyTunnelChannel)},
        {true, true, true, typeid(ProxyTunnelSSLChannel)},
    };
    for (const Case& c : cases) {
        ProxyInfo proxy;
        proxy.use_proxy = c.use_proxy;
        proxy.address = "10.0.0.2";
        TunnelInfo tunnel;
        tunnel.use_tunnel = c.use_tunnel;
        ConnectionPool pool(proxy, tunnel, c.use_tls);
        // All kPoolSize connections are taken so every one is checked, and each starts closed, so
        // building the pool opens none.
        std::vector<std::unique_ptr<Connection>> taken;
        for (size_t i = 0; i < ConnectionPool::kPoolSize; ++i) taken.push_back(pool.Take());
        for (const auto& connection : taken) {
            const Channel& channel = *connection->channel;
            EXPECT_EQ(typeid(channel), c.kind) << c.kind.name();
            EXPECT_TRUE(channel.IsClosed());
        }
        for (auto& connection : taken) pool.Return(std::move(connection), kNow);
    }
}

// Returned within keep_alive seconds of its last use, the edge included, a connection goes to the
// front and is taken next; at 31 seconds, or with keep_alive 0, it goes to the back.
TEST(ConnectionPool, KeepAliveDecidesFrontOrBack) {
    struct Case {
        uint32_t keep_alive;
        uint32_t seconds_since_use;
        bool front;
    } cases[] = {{30, 10, true}, {30, 30, true}, {30, 31, false}, {0, 0, false}};
    for (const Case& c : cases) {
        ConnectionPool pool(ConnectionPool::kPoolSize, PlainChannels());
        std::unique_ptr<Connection> connection = pool.Take();
        Channel* mine = connection->channel.get();
        connection->keep_alive = c.keep_alive;
        // last_use 0 with keep_alive 0 is the state Granted(0, ...) leaves, as the grant test
        // below shows.
        connection->last_use = c.keep_alive ? kNow : 0;
        pool.Return(std::move(connection), kNow + c.seconds_since_use);
        std::unique_ptr<Connection> next = pool.Take();
        EXPECT_EQ(next->channel.get() == mine, c.front)
            << c.keep_alive << "s alive, returned " << c.seconds_since_use << "s after its last use";
        pool.Return(std::move(next), kNow);
    }
}

// Live connections are stacked: the one returned last is handed out first.
TEST(ConnectionPool, AliveConnectionsAreTakenInReverseOrderOfReturn) {
    ConnectionPool pool(ConnectionPool::kPoolSize, PlainChannels());
    std::unique_ptr<Connection> first = pool.Take();
    std::unique_ptr<Connection> second = pool.Take();
    Channel* first_channel = first->channel.get();
    Channel* second_channel = second->channel.get();
    first->Granted(30, kNow);
    second->Granted(30, kNow);
    pool.Return(std::move(first), kNow + 1);
    pool.Return(std::move(second), kNow + 2);
    EXPECT_EQ(pool.Take()->channel.get(), second_channel);
    EXPECT_EQ(pool.Take()->channel.get(), first_channel);
}

// Granted(30, kNow) makes the connection alive through kNow + 30 but not at a time before its last
// use; granting 0 closes the channel and clears both fields.
TEST(ConnectionPool, GrantingNothingClosesAndForgets) {
    Connection connection(std::make_unique<Channel>());
    connection.Granted(30, kNow);
    EXPECT_TRUE(connection.IsAlive(kNow + 30));
    EXPECT_FALSE(connection.IsAlive(kNow - 1));
    connection.Granted(0, kNow + 5);
    EXPECT_EQ(connection.keep_alive, 0u);
    EXPECT_EQ(connection.last_use, 0u);
    EXPECT_TRUE(connection.channel->IsClosed());
}

// A pool of one with its only connection out makes Take block; the return wakes the waiter with
// that same channel.
TEST(ConnectionPool, EmptyPoolMakesTakerWaitForAReturn) {
    ConnectionPool pool(1, PlainChannels());
    std::unique_ptr<Connection> held = pool.Take();
    Channel* held_channel = held->channel.get();
    auto waiting = std::async(std::launch::async, [&] { return pool.Take(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    pool.Return(std::move(held), kNow);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    std::unique_ptr<Connection> taken = waiting.get();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->channel.get(), held_channel);
}

// Setting the waiter's StopFlag makes Take give null within a second instead of blocking until a
// return.
TEST(ConnectionPool, StopFlagEndsTheWaitWithinASecond) {
    ConnectionPool pool(1, PlainChannels());
    std::unique_ptr<Connection> held = pool.Take();
    StopFlag stop{0};
    auto waiting = std::async(std::launch::async, [&] { return pool.Take(&stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    stop = 1;
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);

    // Interrupt wakes a waiter at once as well.
    StopFlag unset{0};
    auto interrupted = std::async(std::launch::async, [&] { return pool.Take(&unset); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.Interrupt();
    ASSERT_EQ(interrupted.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(interrupted.get(), nullptr);
    // SizeGet counts connections waiting in the pool; the only one is still held outside, so it is
    // 0.
    EXPECT_EQ(pool.SizeGet(), 0u);
}

// Takes every connection the pool will hand out without waiting.
std::vector<std::unique_ptr<Connection>> TakeAllAtOnce(ConnectionPool& pool) {
    std::vector<std::unique_ptr<Connection>> taken;
    for (;;) {
        StopFlag stop{1};  // an empty pool that may not grow answers null at once
        std::unique_ptr<Connection> connection = pool.Take(&stop);
        // The first null ends the loop, so the count is what the pool hands out without waiting:
        // idle connections plus growth up to its most.
        if (!connection) return taken;
        taken.push_back(std::move(connection));
    }
}

TEST(ConnectionPool, GrowsWhileEveryConnectionIsTakenUpToItsMost) {
    // Size 2, most 5: two connections exist at first and three more are made as takers find none
    // idle; the grown ones start closed too.
    ConnectionPool pool(2, PlainChannels(), 5);
    std::vector<std::unique_ptr<Connection>> taken = TakeAllAtOnce(pool);
    EXPECT_EQ(taken.size(), 5u);
    EXPECT_EQ(pool.CountGet(), 5u);
    for (const auto& connection : taken) EXPECT_TRUE(connection->channel->IsClosed());

    // A pool at its most makes the taker wait for a return.
    auto waiting = std::async(std::launch::async, [&] { return pool.Take(); });
    // With all five out and the most reached, Take blocks until the returned connection is handed
    // to the waiter.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    Channel* returned = taken.back()->channel.get();
    taken.back()->Granted(30, kNow);
    pool.Return(std::move(taken.back()), kNow);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get()->channel.get(), returned);
}

// What a burst grew is closed once the server no longer keeps it alive;
// the pool never shrinks below what it started with.
TEST(ConnectionPool, ConnectionsBeyondTheFirstAreForgottenWhenNotAlive) {
    // Each of five connections is granted keep_alive at kNow and returned returned_after seconds
    // later: 10 seconds into 30 keeps all five, while a 0 grant or 31 seconds into 30 closes the
    // three grown ones and leaves the first two.
    struct Case {
        const char* name;
        uint32_t keep_alive;          // granted to every connection returned
        uint32_t returned_after;      // seconds after the grant
        size_t count_after_returns;
    } cases[] = {
        {"alive: all kept", 30, 10, 5},
        {"closed by the server: back to the first two", 0, 0, 2},
        {"expired: back to the first two", 30, 31, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPool pool(2, PlainChannels(), 5);
        std::vector<std::unique_ptr<Connection>> taken = TakeAllAtOnce(pool);
        for (auto& connection : taken) {
            connection->Granted(c.keep_alive, kNow);
            pool.Return(std::move(connection), kNow + c.returned_after);
        }
        EXPECT_EQ(pool.CountGet(), c.count_after_returns);
        EXPECT_EQ(pool.SizeGet(), c.count_after_returns);
    }

    // Connections that expire while waiting in the pool go at the next return.
    ConnectionPool pool(2, PlainChannels(), 5);
    std::vector<std::unique_ptr<Connection>> taken = TakeAllAtOnce(pool);
    std::unique_ptr<Connection> last = std::move(taken.back());
    taken.pop_back();
    for (auto& connection : taken) {
        connection->Granted(30, kNow);
        pool.Return(std::move(connection), kNow);
    }
    EXPECT_EQ(pool.CountGet(), 5u);
    last->Granted(30, kNow + 60);
    pool.Return(std::move(last), kNow + 60);
    EXPECT_EQ(pool.CountGet(), 2u);
}

// A server that admits no more connections: the one it refused is shed and
// the taker waits for the others instead of failing; only the connections
// the pool grew can be shed.
TEST(ConnectionPool, ARefusedConnectionBeyondTheFirstIsShedAndGrowthWaits) {
    ConnectionPool pool(2, PlainChannels(), 5);
    std::vector<std::unique_ptr<Connection>> taken = TakeAllAtOnce(pool);
    ASSERT_EQ(taken.size(), 5u);
    std::unique_ptr<Connection> refused = std::move(taken.back());
    taken.pop_back();
    // Shed drops a grown connection, nulls the caller's pointer and lowers the count, and the most
    // drops with it, so all four left out already fill the pool and none is handed out.
    ASSERT_TRUE(pool.Shed(refused));
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(pool.CountGet(), 4u);
    // No growth back to five while the lowered most holds.
    EXPECT_TRUE(TakeAllAtOnce(pool).empty());

    // Two more sheds bring the count down to the starting two.
    for (size_t shed = 0; shed < 2; ++shed) {
        std::unique_ptr<Connection> more = std::move(taken.back());
        taken.pop_back();
        EXPECT_TRUE(pool.Shed(more));
    }
    EXPECT_EQ(pool.CountGet(), 2u);
    std::unique_ptr<Connection> first = std::move(taken.back());
    Channel* kept = first->channel.get();
    // At its starting count the pool will not shed: Shed returns false and the caller keeps the
    // same connection.
    EXPECT_FALSE(pool.Shed(first));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->channel.get(), kept);
    EXPECT_EQ(pool.CountGet(), 2u);
}

}  // namespace
