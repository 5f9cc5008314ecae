// The other spellings of a composed name: every name that composes to it
// and no other, so that looking each one up tells as much as reading the
// whole directory.
#include "FileOp.h"
#include "NameSpellings.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

const std::string kAcute = "\xcc\x81";        // U+0301 combining acute
const std::string kAcuteTone = "\xcd\x81";    // U+0341, a singleton to U+0301
const std::string kCircumflex = "\xcc\x82";   // U+0302 combining circumflex
const std::string kDotBelow = "\xcc\xa3";     // U+0323 combining dot below
const std::string kComposedE = "\xc3\xa9";    // U+00E9
const std::string kKelvinSign = "\xe2\x84\xaa";

Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(NameSpellings, ListsEveryOtherSpellingAndNoMore) {
    const struct {
        const char* what;
        std::string name;
        Names others;
    } cases[] = {
        {"ascii", "report.pdf", {}},
        {"empty", "", {}},
        {"one accent", "caf" + kComposedE, {"cafe" + kAcute, "cafe" + kAcuteTone}},
        {"two accents", "r" + kComposedE + "sum" + kComposedE,
         {"re" + kAcute + "sum" + kComposedE, "re" + kAcuteTone + "sum" + kComposedE, "r" + kComposedE + "sume" + kAcute,
          "r" + kComposedE + "sume" + kAcuteTone, "re" + kAcute + "sume" + kAcute, "re" + kAcute + "sume" + kAcuteTone,
          "re" + kAcuteTone + "sume" + kAcute, "re" + kAcuteTone + "sume" + kAcuteTone}},
        // U+1EC7: e with dot below (class 220) and circumflex (230), its
        // marks in either order, or half composed either way.
        {"two marks on one letter", "\xe1\xbb\x87",
         {"e" + kDotBelow + kCircumflex, "e" + kCircumflex + kDotBelow, "\xe1\xba\xb9" + kCircumflex,
          "\xc3\xaa" + kDotBelow}},
        {"singleton to ascii", "Kelvin", {kKelvinSign + "elvin"}},
        {"singleton to a letter", "\xce\xa9", {"\xe2\x84\xa6"}},  // omega, ohm sign
        // U+D55C: a syllable with a final consonant, as jamo or as the
        // syllable without it and the final jamo.
        {"hangul", "\xed\x95\x9c", {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x98\xe1\x86\xab"}},
        {"not composed itself", "cafe" + kAcute, {}},
        {"not utf-8", "caf\xe9", {}},
        // The decomposed spelling is one byte longer than the composed one.
        {"decomposed fits a file name", std::string(NAME_MAX - 3, 'a') + kComposedE,
         {std::string(NAME_MAX - 3, 'a') + "e" + kAcute, std::string(NAME_MAX - 3, 'a') + "e" + kAcuteTone}},
        {"decomposed longer than a file name", std::string(NAME_MAX - 2, 'a') + kComposedE, {}},
    };
    for (const auto& c : cases) {
        Names others;
        EXPECT_TRUE(ListOtherSpellings(c.name, kMaxSpellingLookups, others)) << c.what;
        EXPECT_EQ(Sorted(others), Sorted(c.others)) << c.what;
        for (const std::string& other : others) {
            std::string composed;
            EXPECT_EQ(SyncUTF8ToNFC(other, composed), 0) << c.what;
            EXPECT_EQ(composed, c.name) << c.what;
        }
    }
}

TEST(NameSpellings, SaysWhenANameHasMoreSpellingsThanItMayLookUp) {
    // Four accented letters, each written three ways: 3^4 - 1 others.
    std::string name;
    for (int letter = 0; letter < 4; ++letter) name += kComposedE;
    const size_t others_of_four = 80;
    static_assert(others_of_four > kMaxSpellingLookups, "the case must not fit the lookups");
    Names others;
    EXPECT_FALSE(ListOtherSpellings(name, kMaxSpellingLookups, others));
    EXPECT_TRUE(ListOtherSpellings(name, others_of_four, others));
    EXPECT_EQ(others.size(), others_of_four);
    EXPECT_FALSE(ListOtherSpellings(name, others_of_four - 1, others));

    // Twelve marks of twelve classes (Hebrew points) on one letter could
    // stand in 12! orders, none of which fits a file name after this
    // prefix: the walk gives up instead of trying them all.
    std::string marks(NAME_MAX - 10, 'a');
    marks += "x";
    for (char32_t point = 0x05B0; point <= 0x05BB; ++point) {
        marks += static_cast<char>(0xC0 | (point >> 6));
        marks += static_cast<char>(0x80 | (point & 0x3F));
    }
    std::string composed;
    ASSERT_EQ(SyncUTF8ToNFC(marks, composed), 0);
    ASSERT_EQ(composed, marks);
    EXPECT_FALSE(ListOtherSpellings(marks, kMaxSpellingLookups, others));
}

}  // namespace
