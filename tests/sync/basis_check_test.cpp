// The basis check of a download and the admission of its content.
#include "BasisCheck.h"
#include "ContentAdmission.h"
#include "ErrorCodes.h"
#include "ProtoFilePayload.h"

#include <gtest/gtest.h>

namespace {

// Three distinct checksums: the one recorded at the last sync, the one the server's content has,
// and one that matches neither. Only whether two of them are equal matters to the cases below.
constexpr const char* kRecorded = "aaaa";
constexpr const char* kNew = "bbbb";
constexpr const char* kOther = "cccc";

// Local is the kind of entry found on disk at the path, and Record is what the sync record holds
// for it. A kLink sets only local_exists in Facts, so it is neither a directory nor a regular
// file.
enum Local { kMissing, kFile, kDirectory, kLink };
enum Record { kNone, kFileRecord, kDirectoryRecord };

// local_size and local_checksum describe the entry on disk. local_checksum is what the hashing
// callback hands back, and expected is the BASIS_ verdict the check must give.
struct Case {
    const char* name;
    Record record;
    Local local;
    uint64_t local_size;
    const char* local_checksum;  // what the local file's content gives
    bool object_is_directory;
    int expected;
};

// The recorded size is fixed at 10 and the server's file content at 12 bytes with kNew, so a local
// size of 10 agrees with the record and 12 with the new content. A directory object has size 0 and
// no checksum, and only a file record carries a checksum.
BasisFacts Facts(const Case& c) {
    BasisFacts facts;
    facts.record_known = c.record != kNone;
    facts.record_is_directory = c.record == kDirectoryRecord;
    facts.record_size = 10;
    facts.record_checksum = c.record == kFileRecord ? kRecorded : "";
    facts.local_exists = c.local != kMissing;
    facts.local_is_directory = c.local == kDirectory;
    facts.local_is_regular = c.local == kFile;
    facts.local_size = c.local_size;
    facts.object_is_directory = c.object_is_directory;
    facts.content_size = c.object_is_directory ? 0 : 12;
    facts.content_checksum = c.object_is_directory ? "" : kNew;
    return facts;
}

// In "same_size_other_content" the size 10 matches the record, so only the callback's kOther,
// which differs from kRecorded, shows the change. In "other_size" the size 11 alone already
// differs.
TEST(BasisCheck, DecidesWhatBecomesOfTheLocalEntry) {
    const Case cases[] = {
        {"nothing_anywhere", kNone, kMissing, 0, "", false, BASIS_UNCHANGED},
        {"synced_file_untouched", kFileRecord, kFile, 10, kRecorded, false, BASIS_UNCHANGED},
        {"same_size_other_content", kFileRecord, kFile, 10, kOther, false, BASIS_CHANGED},
        {"other_size", kFileRecord, kFile, 11, kOther, false, BASIS_CHANGED},
        {"edited_into_the_new_content", kFileRecord, kFile, 12, kNew, false, BASIS_SAME},
        {"never_synced_equal_to_new", kNone, kFile, 12, kNew, false, BASIS_SAME},
        {"never_synced_other", kNone, kFile, 12, kOther, false, BASIS_CHANGED},
        {"recorded_file_vanished", kFileRecord, kMissing, 0, "", false, BASIS_VANISHED},
        {"synced_directory", kDirectoryRecord, kDirectory, 0, "", true, BASIS_UNCHANGED},
        {"file_became_directory", kFileRecord, kDirectory, 0, "", false, BASIS_CHANGED},
        {"file_became_directory_server_too", kFileRecord, kDirectory, 0, "", true, BASIS_SAME},
        {"directory_became_file", kDirectoryRecord, kFile, 12, kNew, true, BASIS_CHANGED},
        {"server_folder_over_local_file", kNone, kFile, 3, kOther, true, BASIS_CHANGED},
        {"server_folder_over_local_folder", kNone, kDirectory, 0, "", true, BASIS_SAME},
        {"synced_file_for_a_server_folder", kFileRecord, kFile, 10, kRecorded, true, BASIS_UNCHANGED},
        // A link where content was synced is a local change, whatever its
        // size says.
        {"link_in_place_of_synced_file", kFileRecord, kLink, 10, "", false, BASIS_CHANGED},
        {"link_in_place_of_new_folder", kNone, kLink, 0, "", true, BASIS_CHANGED},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // asked counts how often the check asks for the local content's checksum.
        const int verdict = CheckBasis(Facts(c), [&](std::string& checksum) {
            ++asked;
            checksum = c.local_checksum;
            return 0;
        });
        EXPECT_EQ(verdict, c.expected) << c.name;
        // The checksum is computed at most once per case, and never for a missing entry, a
        // directory or a link.
        EXPECT_LE(asked, 1) << c.name;
        if (c.local != kFile) {
            EXPECT_EQ(asked, 0) << c.name;
        }
    }
}

TEST(BasisCheck, AnUnreadableLocalFileFailsTheCheck) {
    // The size 10 matches the record, so the check has to hash the file; the callback's -1 turns
    // the verdict into BASIS_FAILED.
    const Case c = {"unreadable", kFileRecord, kFile, 10, "", false, BASIS_FAILED};
    EXPECT_EQ(CheckBasis(Facts(c), [](std::string&) { return -1; }), BASIS_FAILED);
}

// Plain content must total exactly the announced size, and any difference either way is a protocol
// error. A delta needs room for itself plus the result: 100 + 900 = 1000 fits, 100 + 901 does not.
// UINT64_MAX + 2 would wrap to 1 in 64-bit arithmetic, and the disk-full verdict shows the wrap is
// not let through.
TEST(ContentAdmission, WholeContentMustBeTheAnnouncedSizeAndFit) {
    const struct {
        const char* name;
        uint8_t delta_type;
        uint64_t total;
        uint64_t announced;
        uint64_t free_bytes;
        int expected;
    } cases[] = {
        {"whole_exact", kPayloadPlain, 100, 100, 1000, 0},
        {"whole_longer", kPayloadPlain, 101, 100, 1000, -SYNC_ERR_PROTOCOL},
        {"whole_shorter", kPayloadPlain, 99, 100, 1000, -SYNC_ERR_PROTOCOL},
        {"whole_too_large", kPayloadPlain, 1001, 1001, 1000, -SYNC_ERR_DISK_FULL},
        {"delta_and_result_fit", kPayloadDelta, 100, 900, 1000, 0},
        {"delta_and_result_do_not_fit", kPayloadDelta, 100, 901, 1000, -SYNC_ERR_DISK_FULL},
        {"delta_sizes_overflow", kPayloadDelta, UINT64_MAX, 2, UINT64_MAX, -SYNC_ERR_DISK_FULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckContentAdmission(c.delta_type, c.total, c.announced, c.free_bytes), c.expected) << c.name;
    }
}

// Free space is fixed at 1000. A delta is refused as a protocol error even though 100 + 900 would
// fit, so attributes are taken only as plain content.
TEST(ContentAdmission, AttributesComeWholeInTheAnnouncedSizeAndFit) {
    const struct {
        const char* name;
        uint8_t delta_type;
        uint64_t total;
        uint64_t announced;
        int expected;
    } cases[] = {
        {"whole_exact", kPayloadPlain, 100, 100, 0},
        {"whole_shorter", kPayloadPlain, 99, 100, -SYNC_ERR_PROTOCOL},
        {"delta_that_would_fit", kPayloadDelta, 100, 900, -SYNC_ERR_PROTOCOL},
        {"whole_too_large", kPayloadPlain, 1001, 1001, -SYNC_ERR_DISK_FULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckAttributeAdmission(c.delta_type, c.total, c.announced, 1000), c.expected) << c.name;
    }
}

}  // namespace
