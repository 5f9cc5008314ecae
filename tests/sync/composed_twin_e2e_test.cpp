// A name in composed form beside the same text decomposed, found by the
// start-up rescan: the composed file syncs, only its twin is not supported,
// whichever of the two the folder lists first.
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Pairs made until the folder lists each order at least once; on a file
// system that orders entries by a hash of their names a few are enough.
constexpr int kMostPairs = 24;

struct Twin {
    std::string composed;    // "café-N.txt", the accent as one code point
    std::string decomposed;  // "e" and a combining accent
};

Twin TwinNumber(int n) {
    const std::string suffix = "-" + std::to_string(n) + ".txt";
    return {"/caf\xc3\xa9" + suffix, "/cafe\xcc\x81" + suffix};
}

// Position of each name in the order the folder lists them.
std::map<std::string, size_t> ListingOrder(const std::string& folder) {
    std::map<std::string, size_t> order;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return order;
    size_t position = 0;
    while (const dirent* entry = readdir(dir)) order["/" + std::string(entry->d_name)] = position++;
    closedir(dir);
    return order;
}

TEST(ComposedTwinE2E, TheComposedNameSyncsWhicheverOfThePairIsListedFirst) {
    SyncFixture::Options options;
    options.start_daemon = false;
    // For WaitStartupRescan.
    options.debug_switch += "client_task_mgr_debug=7\n";
    SyncFixture sync(options);

    std::vector<Twin> twins;
    bool composed_first = false;
    bool decomposed_first = false;
    for (int n = 0; n < kMostPairs && !(composed_first && decomposed_first); ++n) {
        const Twin twin = TwinNumber(n);
        // Made in both orders too, for a file system that lists by age.
        if (n % 2 == 0) {
            sync.WriteLocal(twin.composed, "composed " + std::to_string(n) + "\n");
            sync.WriteLocal(twin.decomposed, "decomposed " + std::to_string(n) + "\n");
        } else {
            sync.WriteLocal(twin.decomposed, "decomposed " + std::to_string(n) + "\n");
            sync.WriteLocal(twin.composed, "composed " + std::to_string(n) + "\n");
        }
        twins.push_back(twin);
        std::map<std::string, size_t> order = ListingOrder(sync.watch());
        (order[twin.composed] < order[twin.decomposed] ? composed_first : decomposed_first) = true;
    }
    ASSERT_TRUE(composed_first && decomposed_first) << "the folder lists every pair in the same order";

    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitStartupRescan()) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    const std::vector<std::string> rows = sync.FileStatusRows();
    for (size_t n = 0; n < twins.size(); ++n) {
        SCOPED_TRACE(twins[n].composed);
        EXPECT_EQ(ReadFileText(sync.ShareFile(twins[n].composed)), "composed " + std::to_string(n) + "\n");
        EXPECT_FALSE(std::filesystem::exists(sync.ShareFile(twins[n].decomposed)));
        EXPECT_NE(std::find(rows.begin(), rows.end(), sync.Local(twins[n].decomposed) + "=3"), rows.end());
        EXPECT_EQ(std::find(rows.begin(), rows.end(), sync.Local(twins[n].composed) + "=3"), rows.end());
        EXPECT_EQ(sync.ReadLocal(twins[n].decomposed), "decomposed " + std::to_string(n) + "\n");
    }
    EXPECT_TRUE(sync.TreesMatch([&](const std::string& path) {
        return std::any_of(twins.begin(), twins.end(), [&](const Twin& twin) { return twin.decomposed == path; });
    }));
}

}  // namespace
