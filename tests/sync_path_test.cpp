/*
 * Checks the share-path helpers. IsSafeSyncPath takes only paths that start with a slash and have
 * no empty, "." or ".." component, no name over kSyncNameMax, no total length of kSyncPathMax or
 * more, and no control byte. SplitSyncPath applies the same test before splitting.
 * PrintableSyncPath escapes bytes for logging and cuts long paths short.
 */
#include "SyncPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Dots inside a name, as in "/..a/b..", pass; only components that are exactly "." or ".." fail.
// Bytes of 0x80 and above pass, while NUL, line feed, tab, 0x07 and 0x7f fail.
TEST(SyncPath, AcceptsOnlyPathsInsideTheShare) {
    const struct {
        std::string path;
        bool safe;
    } cases[] = {
        {"/a", true},
        {"/a/b c/d.txt", true},
        {"/..a/b..", true},
        {"/.hidden", true},
        {"/" + std::string(kSyncNameMax, 'n'), true},
        {"/", false},
        {"", false},
        {"a/b", false},
        {"/a/", false},
        {"//a", false},
        {"/a//b", false},
        {"/.", false},
        {"/a/./b", false},
        {"/..", false},
        {"/a/../../etc", false},
        {"/" + std::string(kSyncNameMax + 1, 'n'), false},
        {"/" + std::string(kSyncPathMax, 'n'), false},
        {std::string("/a\0b", 4), false},
        {"/line\nfeed", false},
        {"/tab\there", false},
        {"/bell\x07", false},
        {"/del\x7f", false},
        {"/caf\xc3\xa9/na\xc3\xafve", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeSyncPath(c.path), c.safe) << c.path;
}

TEST(SyncPath, SplitsIntoComponents) {
    std::vector<std::string> components = {"untouched"};
    // A rejected path leaves the output vector as it was. An accepted one replaces its contents,
    // with no empty first entry for the leading slash.
    EXPECT_FALSE(SplitSyncPath("/a/../b", components));
    EXPECT_EQ(components, std::vector<std::string>{"untouched"});
    ASSERT_TRUE(SplitSyncPath("/docs/2024/report.txt", components));
    EXPECT_EQ(components, (std::vector<std::string>{"docs", "2024", "report.txt"}));
}

TEST(SyncPath, PrintableFormHidesControlBytes) {
    EXPECT_EQ(PrintableSyncPath("/plain/caf\xc3\xa9"), "/plain/caf\xc3\xa9");
    // Line feed becomes \x0a and the backslash itself \x5c, so a literal backslash cannot pass for
    // the start of an escape.
    EXPECT_EQ(PrintableSyncPath("/a\nb\\c"), "/a\\x0ab\\x5cc");
    EXPECT_EQ(PrintableSyncPath(std::string(kSyncPathMax + 5, 'x')), std::string(kSyncPathMax, 'x') + "...");
}

}  // namespace
