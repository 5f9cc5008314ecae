#include "ChunkPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

std::string Pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

// Writes of odd sizes, far more than may wait at once, reach a slow
// consumer whole and in order; Close returns once it saw the last byte.
TEST(ChunkPipe, ASlowConsumerSeesEveryByteInOrder) {
    const std::string sent = Pattern((24 << 20) + 12345);
    std::string seen;
    ChunkPipe pipe([&seen](const uint8_t* data, size_t n) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        seen.append(reinterpret_cast<const char*>(data), n);
    });
    constexpr size_t kPiece = 8191;
    for (size_t at = 0; at < sent.size(); at += kPiece) pipe.Write(sent.data() + at, std::min(kPiece, sent.size() - at));
    pipe.Close();
    EXPECT_TRUE(seen == sent);
}

TEST(ChunkPipe, NothingWrittenIsNothingSeen) {
    int calls = 0;
    ChunkPipe pipe([&calls](const uint8_t*, size_t) { ++calls; });
    pipe.Close();
    EXPECT_EQ(calls, 0);
}

// A transfer that breaks off ends its pipe unclosed: what waits is dropped
// and the consumer's thread ends without running through it.
TEST(ChunkPipe, AnUnclosedPipeDropsWhatWaits) {
    const std::string sent = Pattern(16 << 20);
    size_t seen = 0;
    {
        ChunkPipe pipe([&seen](const uint8_t*, size_t n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen += n;
        });
        pipe.Write(sent.data(), sent.size());
    }
    EXPECT_LT(seen, sent.size());
}

}  // namespace
