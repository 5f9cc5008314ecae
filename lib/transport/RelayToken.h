// The relay token: the value of the upgrade request's "X-AuthToken"
// header. The text "address:port" of the target, with its terminating zero,
// is encrypted with triple DES (CBC, PKCS #7 padding) under a key derived
// from a random seed, and wrapped in an envelope of random fields:
//
//   0 marker 0xffff | 2 version 1 | 4 random(4) | 8 random(2) | 10 seed |
//   14 random(2) | 16 random(4) | 20 length L | 24 ciphertext(L) | random(2)
//
// integers big-endian; the token is the envelope in base64. The relay
// service reverses it with the same multiplier, addend and vector.
#pragma once

#include "ConnectionInfo.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr size_t ZEVOCryptoEncryptOverheadSize = 26;
constexpr size_t kRelayCipherKeySize = 24;
// Longest token: what the relay reads into its header buffer.
constexpr size_t kRelayTokenMaxLength = 1024;

using RelayCipherKey = std::array<uint8_t, kRelayCipherKeySize>;

// SHA-1 then MD5 of the 4 big-endian bytes of seed * multiplier + addend;
// the cipher takes the first 24 bytes.
RelayCipherKey ZEVOCryptoGenerateKey(uint32_t seed, const RelayKey& key);

// The envelope of |plain| (its bytes as given); nullopt when the library
// fails.
std::optional<std::vector<uint8_t>> ZEVOCryptoEncrypt(const std::vector<uint8_t>& plain, const RelayKey& key);
// The plain bytes of an envelope; nullopt unless it is longer than the
// overhead, its marker has all bits set, its version is at most 1, its
// declared length fits, and it decrypts.
std::optional<std::vector<uint8_t>> ZEVOCryptoDecrypt(const std::vector<uint8_t>& envelope, const RelayKey& key);

std::optional<std::string> ZEVOCryptoBase64Encode(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> ZEVOCryptoBase64Decode(const std::string& text);

// The token for the target |address|:|port|.
std::optional<std::string> MakeRelayToken(const std::string& address, int port, const RelayKey& key);
// The "address:port" text a token carries; nullopt when it does not
// decrypt to a zero-terminated text.
std::optional<std::string> ReadRelayToken(const std::string& token, const RelayKey& key);
