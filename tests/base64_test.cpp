/*
 * Tests the Base64 encoder and its strict decoder, and the password codec whose output the tests
 * show to be Base64 text under a 4-byte key. SetEncChallenge changes the key for the whole
 * process, so a test that needs a known encoding sets the default key first, and a test that
 * changes the key puts the default back before it ends.
 */
#include "Base64.h"
#include "PassCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The last case shows that zero and high bytes encode like any other byte.
TEST(Base64, EncodesWithPadding) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\0\xff", 2), "AP8="}};
    for (const auto& c : cases) {
        auto encoded = SzBase64EncBuffer(c.in.data(), c.in.size());
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, c.out) << c.in;
    }
    // A null buffer with a nonzero length gives no value at all, not an empty string.
    EXPECT_FALSE(SzBase64EncBuffer(nullptr, 3).has_value());
}

// 3000 bytes make 1000 whole groups, and the output stops at kBase64MaxGroups groups of four
// characters, so that cap is below 1000.
TEST(Base64, LongInputIsCutAtTheLastWholeGroup) {
    std::string in(3000, 'z');
    auto encoded = SzBase64EncBuffer(in.data(), in.size());
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), kBase64MaxGroups * 4);
}

// The one-line form treats the first zero byte as the end of the input, so only "abc" is encoded
// and 'd' is dropped.
TEST(Base64, OneLineStopsAtZeroByte) {
    const char data[] = {'a', 'b', 'c', 0, 'd'};
    EXPECT_EQ(*SzBase64EncOneLine(data, sizeof(data)), "YWJj");
}

TEST(Base64, StrictDecoding) {
    struct {
        const char* text;
        size_t capacity;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"YWJj", 16, true, "abc"},
        {"YWJ", 16, false, "ab"},      // ends inside a group; decoded bytes still counted
        {"YW==", 16, true, "a"},
        {"YWI=", 16, true, "ab"},
        {"", 16, true, ""},
        {"Y", 16, false, ""},
        {"YW\nj", 16, false, "a"},
        {"YW==YWJj", 16, false, "a"},  // padding only in the last group
        {"YW=j", 16, false, "a"},
        {"YWJjYWJj", 4, false, "abca"},  // output full
    };
    // |length| goes in as the room in |out| and comes back as the bytes decoded, including the
    // bytes decoded before a failure.
    for (const auto& c : cases) {
        unsigned char out[16] = {0};
        size_t length = c.capacity;
        EXPECT_EQ(EncBase64Dec(c.text, strlen(c.text), out, length), c.ok) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes) << c.text;
    }
}

// The vector holds only under the default key, which is why that key is set first.
TEST(PassCodec, MatchesKnownVector) {
    // Produced independently with the command-line tool's Blowfish CFB64
    // (the 4-byte key repeated to 16 bytes has the same key schedule).
    SetEncChallenge(kDefaultEncChallenge);
    std::string encoded;
    SyncPassEnc("secret-Pa55", encoded);
    EXPECT_EQ(encoded, "qkgWEkGgu1SvnpU=");
    std::string decoded;
    SyncPassDec("qkgWEkGgu1SvnpU=", decoded);
    EXPECT_EQ(decoded, "secret-Pa55");
}

TEST(PassCodec, RoundTripsAndRejectsBadInput) {
    for (const std::string& plain : std::vector<std::string>{"x", "p@ss word", "\xc3\xa9t\xc3\xa9", std::string(100, 'q')}) {
        std::string encoded, decoded;
        SyncPassEnc(plain, encoded);
        EXPECT_NE(encoded, plain);
        SyncPassDec(encoded, decoded);
        EXPECT_EQ(decoded, plain);
    }
    // Empty input and text that is not Base64 both clear the output string rather than leaving its
    // old contents.
    std::string out = "stale";
    SyncPassEnc("", out);
    EXPECT_EQ(out, "");
    out = "stale";
    SyncPassDec("not base64!", out);
    EXPECT_EQ(out, "");
}

// ParseEncChallenge rejects a short string and non-hex digits, and accepts hex digits in either
// case.
TEST(PassCodec, KeySettingChangesTheEncoding) {
    EncChallenge key;
    EXPECT_FALSE(ParseEncChallenge("123", key));
    EXPECT_FALSE(ParseEncChallenge("zz345678", key));
    ASSERT_TRUE(ParseEncChallenge("0102aBcD", key));
    EXPECT_EQ(key, (EncChallenge{0x01, 0x02, 0xab, 0xcd}));

    std::string with_default, with_other;
    SetEncChallenge(kDefaultEncChallenge);
    SyncPassEnc("secret", with_default);
    SetEncChallenge(key);
    SyncPassEnc("secret", with_other);
    SetEncChallenge(kDefaultEncChallenge);
    EXPECT_NE(with_default, with_other);
}

}  // namespace
