/*
 * Encoding runs the bytes through OpenSSL's base64 filter into a memory BIO with newlines turned
 * off. Decoding is done by hand, four characters per group, with padding accepted only in the last
 * group and output bounded by the caller's capacity.
 */
#include "Base64.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

std::optional<std::string> EncodeWithBio(const unsigned char* data, size_t length) {
    // Input beyond kBase64MaxGroups * 3 bytes is cut off, so the result encodes only that prefix.
    length = std::min(length, kBase64MaxGroups * 3);
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return std::nullopt;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    // After the push the chain owns both BIOs, and BIO_free_all releases them together on every
    // return below.
    std::unique_ptr<BIO, BioDeleter> chain(BIO_push(b64, mem));
    if (length > 0 && BIO_write(chain.get(), data, static_cast<int>(length)) != static_cast<int>(length))
        return std::nullopt;
    if (BIO_flush(chain.get()) != 1) return std::nullopt;
    BUF_MEM* encoded = nullptr;
    BIO_get_mem_ptr(mem, &encoded);
    return std::string(encoded->data, encoded->length);
}

// Value of an alphabet character, or -1.
int DecodeChar(int c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> SzBase64EncBuffer(const void* data, size_t length) {
    if (!data) return std::nullopt;
    return EncodeWithBio(static_cast<const unsigned char*>(data), length);
}

std::optional<std::string> SzBase64EncOneLine(const void* data, size_t length) {
    if (!data) return std::nullopt;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Encoding stops at the first zero byte: "ab\0c" with length 4 encodes only the two bytes
    // before it.
    const void* zero = memchr(bytes, 0, length);
    if (zero) length = static_cast<const unsigned char*>(zero) - bytes;
    return EncodeWithBio(bytes, length);
}

// output_length gives the capacity on entry and the bytes written on return; false on a bad
// character, a full buffer or misplaced padding, and empty text yields true with length 0.
bool EncBase64Dec(const char* text, size_t n, unsigned char* output, size_t& output_length) {
    if (!text || !output) return false;
    const size_t capacity = output_length;
    output_length = 0;
    if (n == 0) return true;

    // -1 past the end, so a group cut short fails like a bad character.
    auto at = [&](size_t k) { return k < n ? static_cast<int>(static_cast<unsigned char>(text[k])) : -1; };
    auto put = [&](unsigned value) {
        if (output_length >= capacity) return false;
        output[output_length++] = static_cast<unsigned char>(value);
        return true;
    };
    for (size_t i = 0; i < n; i += 4) {
        // A length that is not a multiple of 4 never makes last true, so padding then fails, and a
        // short final group reads -1 past the end and fails too; for n = 6, the second group's
        // at(6) is -1.
        const bool last = i + 4 == n;
        const int a = DecodeChar(at(i)), b = DecodeChar(at(i + 1));
        // Two characters give the first byte: values 16 and 16 give (16 << 2) | (16 >> 4) = 65.
        if (a < 0 || b < 0 || !put((a << 2) | (b >> 4))) return false;
        // "xx==" ends decoding with one byte, valid only as the final group and only if the fourth
        // character is '=' too.
        if (at(i + 2) == '=') return at(i + 3) == '=' && last;
        const int c = DecodeChar(at(i + 2));
        if (c < 0 || !put(((b & 0x0f) << 4) | (c >> 2))) return false;
        if (at(i + 3) == '=') return last;
        const int d = DecodeChar(at(i + 3));
        if (d < 0 || !put(((c & 0x03) << 6) | d)) return false;
    }
    return true;
}
