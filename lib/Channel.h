// A buffered byte pipe over one non-blocking stream socket. Callers gather
// whole protocol items in the output ring and push them out with
// FlushWrite; reads deliver exact byte counts from the input ring, which
// refills from the socket as needed. Every wait on the socket is bounded by
// one select interval, and a call gives up only when no byte moved for the
// channel's timeout. Transports that wrap the socket (TLS, proxy, relay)
// derive from this class and replace opening, closing and the two raw
// socket operations; everything else is shared.
//
// Bulk data skips the rings: a read that wants at least a whole input ring
// while the ring is empty, and a WriteDirect block that does not fit the
// output ring, move between the socket and the caller's buffer. The input
// ring holds several blocks of the capacity so that one receive takes many
// small items at once.
//
// A channel has no lock: one thread uses it at a time. The only hook for
// other threads is the stop flag.
#pragma once

#include "SocketWait.h"

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>

class Channel {
public:
    static constexpr uint32_t kDefaultCapacity = 8192;
    static constexpr timeval kDefaultSelectInterval = {3, 0};
    static constexpr uint32_t kDefaultTimeout = 60;
    static constexpr int kLingerSeconds = 1;
    // The input ring is this many times the capacity.
    static constexpr uint32_t kReadRingBlocks = 16;

    // |select_interval| is the length of one readiness wait; the daemon keeps
    // the default, tests shorten it.
    explicit Channel(uint32_t capacity = kDefaultCapacity,
                     timeval select_interval = kDefaultSelectInterval);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Connects to a unix-domain stream socket; a path that does not fit
    // the socket address is -4.
    virtual int Open(const char* path);
    // Adopts a connected socket; |configure| applies linger and
    // non-blocking mode.
    virtual int Open(int descriptor, bool flag, bool configure);
    // Connects over TCP/IPv4 to a dotted-quad address; no name lookup.
    virtual int Open(const char* ip, int port, bool flag);
    // Flushes what is pending (result ignored), shuts down and closes.
    virtual int Close();

    virtual void SetTimeout(uint32_t seconds);
    // The flag is not owned; null removes it.
    virtual void SetFlag(const StopFlag* flag);

    // Big-endian unsigned integers. A failed read leaves |value| untouched.
    virtual int ReadByte(uint8_t& value);
    virtual int ReadInt16(uint16_t& value);
    virtual int ReadInt32(uint32_t& value);
    virtual int ReadInt64(uint64_t& value);
    virtual int WriteByte(uint8_t value);
    virtual int WriteInt16(uint16_t value);
    virtual int WriteInt32(uint32_t value);
    virtual int WriteInt64(uint64_t value);

    // Reads exactly n bytes: 0, or the failure with |got| telling how many
    // bytes were delivered before it.
    virtual int Read(void* buffer, uint32_t n);
    virtual int Read(void* buffer, uint32_t n, uint32_t& got);
    // Buffers n bytes (at most the capacity); flushes only to make room.
    virtual int Write(const void* data, uint32_t n);
    // Write of any n followed by FlushWrite(0): 0 once everything pending
    // and all n bytes have left, or the failure. A block that does not fit
    // the ring beside what is pending is sent straight from |data| after
    // the pending bytes; smaller ones share the ring's send.
    int WriteDirect(const void* data, uint32_t n);
    virtual void ClearRead();
    virtual void ClearWrite();
    // Sends at least |size| pending bytes; 0 means all of them.
    virtual int FlushWrite(uint32_t size);

    // The peer's dotted-quad address and port; empty and 0 when closed.
    virtual int GetPeerInfo(std::string& ip, int& port) const;
    virtual bool IsClosed() const;

    // Unused by the protocol code; kept for subclasses that need them.
    virtual uint64_t Convert(uint64_t value) const;
    virtual uint32_t Convert(uint32_t value) const;
    virtual uint16_t Convert(uint16_t value) const;

    uint32_t CapacityGet() const { return capacity; }
    uint32_t ReadRingGet() const { return r_capacity; }
    uint32_t TimeoutGet() const { return timeout; }
    uint32_t PendingWriteGet() const { return w_size; }
    uint32_t BufferedReadGet() const { return r_size; }

protected:
    // One readiness wait and at most one receive/send: a byte count or a
    // negative code (-9 when nothing became ready within the interval).
    virtual int ReadFd(void* buffer, uint32_t n);
    virtual int WriteFd(const void* data, uint32_t n);
    // Receives at least |size| more bytes (at most the ring's free space)
    // into the input ring.
    virtual int ReadMore(uint32_t size);

    virtual int CreateSock();
    virtual int SetLinger(int descriptor, int seconds);
    virtual int SetNonBlock(int descriptor);
    virtual int ConnectWithTimeout(int descriptor, const char* ip, int port);

    using WaitResult = SocketWaitResult;
    // Waits up to one select interval for |events| on |descriptor|; a
    // raised stop flag ends it early (reported as a time-out).
    WaitResult WaitReady(int descriptor, short events) const;
    bool IsStopRequested() const;
    // Closes the socket without flushing or logging (failed opens).
    void DropSocket();

    int32_t fd = -1;
    std::unique_ptr<uint8_t[]> w_buf;
    uint32_t w_head = 0;
    uint32_t w_size = 0;
    std::unique_ptr<uint8_t[]> r_buf;
    uint32_t r_head = 0;
    uint32_t r_size = 0;
    // Size of w_buf, the largest block one Write takes.
    const uint32_t capacity;
    // Size of r_buf.
    const uint32_t r_capacity;
    const timeval select_interval;
    uint32_t timeout = kDefaultTimeout;
    const StopFlag* stop_flag = nullptr;
    bool open_flag = false;

private:
    template <typename T>
    int ReadInt(T& value);
    template <typename T>
    int WriteInt(T value);
    // Copies k bytes from the head of the input ring into |out|.
    void TakeBuffered(uint8_t* out, uint32_t k);
    // Receives n bytes straight into |out|; |got| counts what arrived.
    int ReadDirect(uint8_t* out, uint32_t n, uint32_t& got);
    // One ReadFd / WriteFd that moves at least one byte, waiting again
    // while the peer is merely slow: a byte count, or -1 (stop flag), -9
    // (nothing moved for |timeout| since |last_progress|, which a success
    // renews) or the raw operation's failure.
    int ReceiveSome(uint8_t* space, uint32_t n, int64_t& last_progress);
    int SendSome(const uint8_t* data, uint32_t n, int64_t& last_progress);
    bool TimedOutSince(int64_t last_progress_ms) const;
};
