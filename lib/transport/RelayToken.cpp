/*
 * Builds and reads relay tokens. MakeRelayToken zero-terminates "address:port"; ZEVOCryptoEncrypt
 * draws a random seed, derives a triple-DES key from it and the RelayKey, encrypts, and lays the
 * ciphertext into a randomly filled envelope, which is then base64 encoded. ReadRelayToken undoes
 * each step and checks the envelope's fields and the terminator. The seed travels in the clear
 * inside the envelope, so both sides derive the same key from it and the shared multiplier and
 * addend.
 */
#include "RelayToken.h"

#include "Base64.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace {

constexpr uint16_t kEnvelopeMarker = 0xffff;
constexpr uint16_t kEnvelopeVersion = 1;
constexpr size_t kVersionOffset = 2;
constexpr size_t kSeedOffset = 10;
constexpr size_t kLengthOffset = 20;
constexpr size_t kCipherOffset = 24;
// One triple-DES block; padding adds at most this many bytes to the ciphertext.
constexpr size_t kCipherBlock = 8;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Writes the low |width| bytes of |value| most significant first: width 2 and value 1 give the
// bytes 00 01.
void PutBig(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

uint64_t GetBig(const std::vector<uint8_t>& in, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | in[at + i];
    return value;
}

bool RandomFill(uint8_t* bytes, size_t n) { return RAND_bytes(bytes, static_cast<int>(n)) == 1; }

// Triple DES CBC of |in|; nullopt when the library refuses (bad padding).
std::optional<std::vector<uint8_t>> RunCipher(const uint8_t* in, size_t n, const RelayCipherKey& key,
                                              const RelayKey& settings, bool encrypt) {
    CipherPtr context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, key.data(), settings.iv.data(),
                                      encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // CBC with padding yields at most n plus one block, so a 13-byte input gives 16 bytes;
    // decryption never yields more than n.
    std::vector<uint8_t> out(n + kCipherBlock);
    int written = 0;
    int final_length = 0;
    if (EVP_CipherUpdate(context.get(), out.data(), &written, in, static_cast<int>(n)) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + written, &final_length) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(written + final_length));
    return out;
}

}  // namespace

RelayCipherKey ZEVOCryptoGenerateKey(uint32_t seed, const RelayKey& key) {
    const uint32_t mixed = seed * key.multiplier + key.addend;
    const uint8_t bytes[4] = {static_cast<uint8_t>(mixed >> 24), static_cast<uint8_t>(mixed >> 16),
                              static_cast<uint8_t>(mixed >> 8), static_cast<uint8_t>(mixed)};
    // 20 SHA-1 bytes followed by 16 MD5 bytes; the 24-byte key takes all of SHA-1 and the first 4
    // bytes of MD5.
    uint8_t material[SHA_DIGEST_LENGTH + MD5_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_Digest(bytes, sizeof(bytes), material, &length, EVP_sha1(), nullptr);
    EVP_Digest(bytes, sizeof(bytes), material + SHA_DIGEST_LENGTH, &length, EVP_md5(), nullptr);
    RelayCipherKey cipher_key;
    std::copy(material, material + kRelayCipherKeySize, cipher_key.begin());
    return cipher_key;
}

std::optional<std::vector<uint8_t>> ZEVOCryptoEncrypt(const std::vector<uint8_t>& plain, const RelayKey& key) {
    uint8_t seed_bytes[4];
    if (!RandomFill(seed_bytes, sizeof(seed_bytes))) return std::nullopt;
    const uint32_t seed = (uint32_t{seed_bytes[0]} << 24) | (uint32_t{seed_bytes[1]} << 16) |
                          (uint32_t{seed_bytes[2]} << 8) | seed_bytes[3];
    const auto cipher = RunCipher(plain.data(), plain.size(), ZEVOCryptoGenerateKey(seed, key), key, true);
    if (!cipher) return std::nullopt;

    // A 13-byte plain text pads to 16 cipher bytes, giving a 42-byte envelope: 24 header bytes,
    // the ciphertext, and 2 trailing random bytes.
    std::vector<uint8_t> envelope(ZEVOCryptoEncryptOverheadSize + cipher->size());
    // Every field not set below stays random.
    if (!RandomFill(envelope.data(), envelope.size())) return std::nullopt;
    PutBig(envelope, 0, kEnvelopeMarker, 2);
    PutBig(envelope, kVersionOffset, kEnvelopeVersion, 2);
    PutBig(envelope, kSeedOffset, seed, 4);
    PutBig(envelope, kLengthOffset, cipher->size(), 4);
    std::copy(cipher->begin(), cipher->end(), envelope.begin() + kCipherOffset);
    return envelope;
}

std::optional<std::vector<uint8_t>> ZEVOCryptoDecrypt(const std::vector<uint8_t>& envelope, const RelayKey& key) {
    // At least one byte beyond the 26 of overhead is required, so every header field read below
    // lies inside the buffer.
    if (envelope.size() <= ZEVOCryptoEncryptOverheadSize) return std::nullopt;
    // Version 0 is accepted as well as 1; anything newer is refused.
    if (GetBig(envelope, 0, 2) != kEnvelopeMarker || GetBig(envelope, kVersionOffset, 2) > kEnvelopeVersion)
        return std::nullopt;
    const uint64_t length = GetBig(envelope, kLengthOffset, 4);
    // The ciphertext plus its 2 trailing bytes must fit: a 42-byte envelope allows L up to 16. A
    // length that is not a multiple of 8 then fails in the cipher's final step.
    if (length == 0 || length > envelope.size() - ZEVOCryptoEncryptOverheadSize) return std::nullopt;
    const uint32_t seed = static_cast<uint32_t>(GetBig(envelope, kSeedOffset, 4));
    return RunCipher(envelope.data() + kCipherOffset, static_cast<size_t>(length), ZEVOCryptoGenerateKey(seed, key),
                     key, false);
}

std::optional<std::string> ZEVOCryptoBase64Encode(const std::vector<uint8_t>& bytes) {
    auto text = SzBase64EncBuffer(bytes.data(), bytes.size());
    if (!text || text->size() > kRelayTokenMaxLength) return std::nullopt;
    return text;
}

std::optional<std::vector<uint8_t>> ZEVOCryptoBase64Decode(const std::string& text) {
    if (text.size() > kRelayTokenMaxLength) return std::nullopt;
    // Decoded data is never longer than its base64 text, so the text's size bounds the buffer;
    // |length| comes back as the decoded count.
    std::vector<uint8_t> bytes(text.size());
    size_t length = bytes.size();
    if (!EncBase64Dec(text.data(), text.size(), bytes.data(), length)) return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::optional<std::string> MakeRelayToken(const std::string& address, int port, const RelayKey& key) {
    const std::string text = address + ":" + std::to_string(port);
    std::vector<uint8_t> plain(text.begin(), text.end());
    // The terminator is part of the encrypted bytes; ReadRelayToken refuses any plain text that
    // lacks it.
    plain.push_back(0);
    const auto envelope = ZEVOCryptoEncrypt(plain, key);
    if (!envelope) return std::nullopt;
    return ZEVOCryptoBase64Encode(*envelope);
}

std::optional<std::string> ReadRelayToken(const std::string& token, const RelayKey& key) {
    const auto envelope = ZEVOCryptoBase64Decode(token);
    if (!envelope) return std::nullopt;
    const auto plain = ZEVOCryptoDecrypt(*envelope, key);
    if (!plain || plain->empty() || plain->back() != 0) return std::nullopt;
    // The text ends at the first zero, so bytes after an embedded zero are dropped.
    const auto end = std::find(plain->begin(), plain->end(), uint8_t{0});
    return std::string(plain->begin(), end);
}
