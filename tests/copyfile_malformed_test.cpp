/*
 * Each table case damages one field of the hand-built attribute file and checks that unpacking it
 * with copyfile_zevo fails with -1 and EINVAL, prints a line starting with "copyfile:", and leaves
 * the destination's user attributes exactly as they were. The fuzz test then feeds randomly edited
 * and random files through the same unpack path, and separately straight through
 * appledouble::Parse. It checks that every accepted image only points at bytes that exist.
 */
#include "AppleDouble.h"
#include "AttrFileGolden.h"
#include "Filter.h"
#include "TestDir.h"
#include "XattrTestUtil.h"
#include "copyfile_zevo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <random>

namespace {

using Attrs = std::map<std::string, std::string>;
// Every case here reads an attribute file onto a local file, so only the unpack mode is needed.
constexpr uint32_t kUnpack = COPYFILE_UNPACK | COPYFILE_XATTR;

// Positions in the hand-built file (see AttrFileGolden.h).
constexpr size_t kEntry1Id = 26, kEntry1Offset = 30, kEntry1Length = 34;
// The second entry follows the first by 12 bytes, the size of one entry: 26 + 12 = 38.
constexpr size_t kEntry2Id = 38, kEntry2Offset = 42, kEntry2Length = 46;
constexpr size_t kAttrMagic = 84, kAttrCount = 118;
// The second attribute, "Beta": its value offset and length, then a one-byte name length at 130,
// then the name bytes from 131.
constexpr size_t kBetaOffset = 120, kBetaLength = 124, kBetaNameLength = 130, kBetaName = 131;

// Overwrites four bytes in place with v in big-endian order, so the file keeps its size; pos must
// lie within the string or replace throws.
void Put32(std::string& f, size_t pos, uint32_t v) { f.replace(pos, 4, BigEndian32(v)); }

// The name labels the case in test output; damage edits a fresh copy of the golden file in place.
struct MalformedCase {
    const char* name;
    std::function<void(std::string&)> damage;
};

// Lets gtest print the case name rather than dumping the struct's bytes when a parameterised case
// fails.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedAttributeFile : public ::testing::TestWithParam<MalformedCase> {};

// Rejected with EINVAL before anything on the local file changes.
TEST_P(MalformedAttributeFile, IsRejectedBeforeAnyChange) {
    TestDir dir;
    // Ends the test as skipped when the scratch file system cannot hold user attributes.
    SKIP_WITHOUT_USER_XATTRS(dir.path());
    std::string file = GoldenAttributeFile();
    GetParam().damage(file);
    std::string attr_file = dir.Write("in.attr", file);
    std::string dst = dir.Write("doc.txt", "x");
    // A marker attribute: if a rejected file had changed anything, this would be removed or joined
    // by others.
    ASSERT_TRUE(SetRawXattr(dst, "user.keep", "1"));
    Filter filter;
    filter_init(filter);
    // Diagnostics go to stdout, so they are captured to check the message prefix.
    testing::internal::CaptureStdout();
    int result = copyfile_zevo(attr_file.c_str(), dst.c_str(), nullptr, kUnpack, filter);
    // errno is saved at once, because the capture calls below may overwrite it.
    int err = errno;
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINVAL);
    // rfind with start 0 only matches at position 0, so this checks that the output begins with
    // "copyfile:".
    EXPECT_EQ(output.rfind("copyfile:", 0), 0u) << output;
    EXPECT_EQ(UserXattrs(dst), (Attrs{{"user.keep", "1"}}));
}

// The golden magic 0x00051607 ends in byte 3, the version 0x00020000 has 0x02 at byte 5, and the
// 16-bit entry count ends at byte 25.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedAttributeFile,
    ::testing::Values(
        MalformedCase{"empty", [](std::string& f) { f.clear(); }},
        MalformedCase{"shorter_than_header", [](std::string& f) { f.resize(81); }},
        MalformedCase{"bad_magic", [](std::string& f) { f[3] = 0x08; }},
        MalformedCase{"bad_version", [](std::string& f) { f[5] = 0x01; }},
        MalformedCase{"three_entries", [](std::string& f) { f[25] = 3; }},
        MalformedCase{"first_entry_not_finder_info",
                      [](std::string& f) {
                          // The golden file has id 9 (Finder info) first and id 2 (resource fork)
                          // second; this swaps them.
                          Put32(f, kEntry1Id, 2);
                          Put32(f, kEntry2Id, 9);
                      }},
        MalformedCase{"second_entry_not_resource_fork", [](std::string& f) { Put32(f, kEntry2Id, 1); }},
        MalformedCase{"finder_info_moved", [](std::string& f) { Put32(f, kEntry1Offset, 51); }},
        MalformedCase{"finder_info_short", [](std::string& f) { Put32(f, kEntry1Length, 31); }},
        MalformedCase{"finder_entry_past_end", [](std::string& f) { Put32(f, kEntry1Length, 0xFFFFFFFF); }},
        MalformedCase{"fork_past_end", [](std::string& f) { Put32(f, kEntry2Length, 5); }},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
        MalformedCase{"fork_range_wraps_32_bits",
                      [](std::string& f) {
                          // The sum stays in range only if the parser widens before adding.
                          Put32(f, kEntry2Offset, 0xFFFFFFF0);
                          Put32(f, kEntry2Length, 0x20);
                      }},
        MalformedCase{"cut_inside_attribute_data", [](std::string& f) { f.resize(130); }},
        MalformedCase{"bad_attribute_magic", [](std::string& f) { f[kAttrMagic] = 'X'; }},
        MalformedCase{"more_attributes_than_present", [](std::string& f) { f[kAttrCount + 1] = 3; }},
        MalformedCase{"name_length_one", [](std::string& f) { f[kBetaNameLength] = 1; }},
        MalformedCase{"name_length_129", [](std::string& f) { f[kBetaNameLength] = static_cast<char>(129); }},
        MalformedCase{"name_not_terminated", [](std::string& f) { f[kBetaName + 4] = 'X'; }},
        MalformedCase{"zero_inside_name", [](std::string& f) { f[kBetaName + 1] = '\0'; }},
        MalformedCase{"value_past_data", [](std::string& f) { Put32(f, kBetaLength, 200); }},
        MalformedCase{"value_range_wraps_32_bits",
                      [](std::string& f) {
                          // The offset plus the length, 0xFFFFFFFF + 2, wraps to 1 in 32 bits.
                          Put32(f, kBetaOffset, 0xFFFFFFFF);
                          Put32(f, kBetaLength, 2);
                      }}));

// Random damage and random bytes: every input gives a result, and a file
// rejected as invalid leaves the local attributes as they were.
TEST(AttributeFileFuzz, AnyBytesGiveAResult) {
    TestDir dir;
    SKIP_WITHOUT_USER_XATTRS(dir.path());
    const std::string golden = GoldenAttributeFile();
    // A fixed seed makes every round repeatable, and the round number in each message identifies
    // the failing input.
    std::mt19937 rng(424242);
    Filter filter;
    filter_init(filter);
    // Only the path is built here; the file is rewritten every round.
    std::string attr_file = dir / "in.attr";
    std::string dst = dir.Write("doc.txt", "x");
    for (int round = 0; round < 600; ++round) {
        std::string file = golden;
        // Every eighth round replaces the whole file with 0 to 399 random bytes.
        if (round % 8 == 0) {
            file.assign(rng() % 400, '\0');
            for (char& c : file) c = static_cast<char>(rng());
        } else {
            // Other rounds make one to three edits: a random byte, a 0xFF byte, or a truncation at
            // a random position.
            for (int edits = 1 + rng() % 3; edits > 0; --edits) {
                size_t pos = rng() % file.size();
                switch (rng() % 3) {
                case 0: file[pos] = static_cast<char>(rng()); break;
                case 1: file[pos] = static_cast<char>(0xFF); break;
                default: file.resize(pos); break;
                }
                // After a truncation to zero bytes, another pass would compute rng() % 0, so the
                // loop stops.
                if (file.empty()) break;
            }
        }
        WriteFileText(attr_file, file);
        // A successful unpack drops attributes not in the file, so the marker is set again before
        // every run.
        ASSERT_TRUE(SetRawXattr(dst, "user.keep", "1"));
        testing::internal::CaptureStdout();
        int result = copyfile_zevo(attr_file.c_str(), dst.c_str(), nullptr, kUnpack, filter);
        int err = errno;
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result == -1 || result == 0 || result == COPYFILE_ATTR_REFUSED) << "round " << round;
        // Only EINVAL rejections promise that nothing changed; other failures are accepted without
        // that check.
        if (result == -1 && err == EINVAL) {
            ASSERT_EQ(UserXattrs(dst).count("user.keep"), 1u) << "round " << round;
        }
    }

    // The validator alone, many more times, including files claiming sizes
    // far beyond what was read.
    for (int round = 0; round < 20000; ++round) {
        std::string file = golden;
        // Up to six random byte changes, then a truncation to any length from 0 to the full size.
        for (int edits = 1 + rng() % 6; edits > 0; --edits) file[rng() % file.size()] = static_cast<char>(rng());
        file.resize(rng() % (file.size() + 1));
        appledouble::Image image;
        std::string why;
        // Odd rounds claim exactly the bytes held; even rounds claim up to 2^32 − 1 more, like a
        // file whose stated size exceeds what was read.
        uint64_t claimed = round % 2 ? file.size() : file.size() + rng();
        // For an accepted image, each attribute value must lie inside the bytes held; the cast
        // makes the sum 64-bit so it cannot wrap.
        if (appledouble::Parse(file, claimed, image, why)) {
            for (const appledouble::Attribute& attr : image.attributes)
                ASSERT_LE(static_cast<uint64_t>(attr.offset) + attr.length, file.size());
            // The resource fork range is only bounded by the claimed size, not by the bytes held.
            ASSERT_LE(image.resource_fork_offset + image.resource_fork_length, claimed);
        }
    }
}

}  // namespace
