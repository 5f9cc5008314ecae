#include "AppleDouble.h"

#include <gtest/gtest.h>

namespace {

// Entries stop where the next one would pass the 131072-byte area, and the
// reader takes back everything the writer produced.
TEST(AppleDoubleWriter, EntriesStopAtTheAttributeArea) {
    appledouble::Writer writer;
    size_t added = 0;
    for (;;) {
        std::string name = std::to_string(added);
        name.resize(appledouble::kAttrNameMax, 'n');
        if (!writer.AddAttribute(name)) break;
        ++added;
    }
    const size_t kLargestEntry = 140;  // 11 + 128, rounded up to a multiple of 4
    EXPECT_LE(appledouble::kAttrEntriesOffset + added * kLargestEntry, appledouble::kAttrAreaMax);
    EXPECT_GT(appledouble::kAttrEntriesOffset + (added + 1) * kLargestEntry, appledouble::kAttrAreaMax);
    ASSERT_TRUE(writer.StoreValue(0, ""));
    EXPECT_FALSE(writer.StoreValue(1, std::string(200, 'v')));

    std::string file = writer.Serialize();
    EXPECT_LE(file.size(), appledouble::kAttrAreaMax);
    appledouble::Image image;
    std::string why;
    ASSERT_TRUE(appledouble::Parse(file, file.size(), image, why)) << why;
    ASSERT_EQ(image.attributes.size(), added);
    EXPECT_EQ(image.attributes[added - 1].name.substr(0, 3), std::to_string(added - 1));
}

}  // namespace
