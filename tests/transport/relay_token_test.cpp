// The relay token: its size, its randomness, and the envelope checks of
// the reverse operation.
#include "RelayToken.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(RelayToken, TokenForAShortTargetHasItsDocumentedSize) {
    const auto token = MakeRelayToken("10.0.0.1", 7690, RelayKey());
    ASSERT_TRUE(token);
    // "10.0.0.1:7690" and its zero: 14 bytes, padded to 16; 42-byte envelope.
    EXPECT_EQ(token->size(), 56u);
    const auto envelope = ZEVOCryptoBase64Decode(*token);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->size(), ZEVOCryptoEncryptOverheadSize + 16);
}

TEST(RelayToken, TwoTokensDifferAndCarryTheSameTarget) {
    const auto first = MakeRelayToken("10.0.0.1", 7690, RelayKey());
    const auto second = MakeRelayToken("10.0.0.1", 7690, RelayKey());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(ReadRelayToken(*first, RelayKey()), "10.0.0.1:7690");
    EXPECT_EQ(ReadRelayToken(*second, RelayKey()), "10.0.0.1:7690");
}

TEST(RelayToken, AnotherKeyDoesNotReadIt) {
    const auto token = MakeRelayToken("192.168.10.20", 65535, RelayKey());
    ASSERT_TRUE(token);
    RelayKey other;
    other.iv[0] ^= 1;
    const auto read = ReadRelayToken(*token, other);
    EXPECT_NE(read, std::optional<std::string>("192.168.10.20:65535"));
}

TEST(RelayToken, KeyDerivationFollowsTheSettings) {
    RelayKey key;
    EXPECT_EQ(ZEVOCryptoGenerateKey(1, key), ZEVOCryptoGenerateKey(1, key));
    EXPECT_NE(ZEVOCryptoGenerateKey(1, key), ZEVOCryptoGenerateKey(2, key));
    RelayKey other = key;
    other.multiplier += 1;
    EXPECT_NE(ZEVOCryptoGenerateKey(1, key), ZEVOCryptoGenerateKey(1, other));
    // Seeds that mix to the same 32-bit value give the same key.
    RelayKey identity;
    identity.multiplier = 1;
    identity.addend = 0;
    RelayKey shifted;
    shifted.multiplier = 1;
    shifted.addend = 5;
    EXPECT_EQ(ZEVOCryptoGenerateKey(10, identity), ZEVOCryptoGenerateKey(5, shifted));
}

TEST(RelayToken, DecryptChecksTheEnvelope) {
    const auto envelope = ZEVOCryptoEncrypt({'a', ':', '1', 0}, RelayKey());
    ASSERT_TRUE(envelope);
    ASSERT_TRUE(ZEVOCryptoDecrypt(*envelope, RelayKey()));
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"only the overhead", [](std::vector<uint8_t>& e) { e.resize(ZEVOCryptoEncryptOverheadSize); }},
        {"marker not all set", [](std::vector<uint8_t>& e) { e[1] = 0xfe; }},
        {"version 2", [](std::vector<uint8_t>& e) { e[3] = 2; }},
        {"length past the end", [](std::vector<uint8_t>& e) { e[23] = static_cast<uint8_t>(e[23] + 16); }},
        {"length zero", [](std::vector<uint8_t>& e) { e[20] = e[21] = e[22] = e[23] = 0; }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> spoiled = *envelope;
        c.spoil(spoiled);
        EXPECT_FALSE(ZEVOCryptoDecrypt(spoiled, RelayKey())) << c.name;
    }
    // The envelope carries no MAC: a changed last block is refused only when
    // its padding breaks (about 255 times in 256, the seed being random), but
    // it never decrypts to what was sealed.
    std::vector<uint8_t> changed = *envelope;
    changed[changed.size() - 3] ^= 0xff;
    const auto opened = ZEVOCryptoDecrypt(changed, RelayKey());
    EXPECT_TRUE(!opened || *opened != std::vector<uint8_t>({'a', ':', '1', 0}));
    EXPECT_FALSE(ReadRelayToken("not base64!", RelayKey()));
    EXPECT_FALSE(ReadRelayToken(std::string(kRelayTokenMaxLength + 4, 'A'), RelayKey()));
}

}  // namespace
