/*
 * Exercises copyfile_zevo in each mode: pack writes a file's user attributes into an attribute
 * file, unpack applies one to a local file, copy moves attributes between local files, and check
 * reports whether any exist. Each test creates files with raw attributes through MakeFile and
 * calls Run, which keeps the diagnostics in output_ and preserves errno. It then compares the
 * packed bytes or the destination's user attributes. The cases cover the byte layout, round trips,
 * filtering, name and value limits, namespaces, access control lists, symbolic links, refusals and
 * error codes.
 */
#include "AppleDouble.h"
#include "AttrFileGolden.h"
#include "FilterParser.h"
#include "TestDir.h"
#include "XattrTestUtil.h"
#include "copyfile_zevo.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

namespace {

using Attrs = std::map<std::string, std::string>;

// Pack and unpack always carry COPYFILE_XATTR; a pack without it fails with ENOTSUP, as the last
// test shows.
constexpr uint32_t kPack = COPYFILE_PACK | COPYFILE_XATTR;
constexpr uint32_t kUnpack = COPYFILE_UNPACK | COPYFILE_XATTR;
// No mode bit means a copy from one local file to another.
constexpr uint32_t kCopy = COPYFILE_XATTR;
constexpr uint32_t kCheck = COPYFILE_CHECK | COPYFILE_XATTR;

// These two names are stored in the header entries rather than in the attribute list, as the
// Finder-info-only layout below shows.
const char* const kFinderInfo = "user.com.apple.FinderInfo";
const char* const kResourceFork = "user.com.apple.ResourceFork";

class CopyfileTest : public ::testing::Test {
protected:
    // A skip here marks the test skipped; filter_init gives the default filter that every run uses
    // unless UseFilter replaces it.
    void SetUp() override {
        SKIP_WITHOUT_USER_XATTRS(dir_.path());
        filter_init(filter_);
    }

    // EXPECT rather than ASSERT lets the test continue and report every attribute that could not
    // be set.
    std::string MakeFile(const std::string& name, const Attrs& attrs) {
        std::string path = dir_.Write(name, "content of " + name);
        for (const auto& [key, value] : attrs)
            EXPECT_TRUE(SetRawXattr(path, key, value)) << key << ": " << strerror(errno);
        return path;
    }

    // errno is read right after the call and restored after the capture, so callers can check
    // errno on the result.
    int Run(const std::string& src, const std::string& dst, uint32_t flags) {
        testing::internal::CaptureStdout();
        int result = copyfile_zevo(src.c_str(), dst.c_str(), nullptr, flags, filter_);
        int err = errno;
        output_ = testing::internal::GetCapturedStdout();
        errno = err;
        return result;
    }

    // The filter text is written to a file and parsed into filter_; the parser's output is
    // discarded, and a failed parse ends the test.
    void UseFilter(const std::string& text) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(filter_read(filter_, dir_.Write("filter", text)), 0);
        testing::internal::GetCapturedStdout();
    }

    TestDir dir_;
    Filter filter_;
    std::string output_;  // the diagnostics of the last call
};

// Packing these attributes yields GoldenAttributeFile() byte for byte, and unpacking that file
// yields exactly these.
const Attrs kGoldenAttrs = {{"user.alpha", "1234"},
                            {"user.Beta", "xyz"},
                            {kFinderInfo, GoldenFinderInfo()},
                            {kResourceFork, "RSRC"}};

TEST_F(CopyfileTest, PackWritesTheLayoutByteForByte) {
    std::string src = MakeFile("doc.txt", kGoldenAttrs);
    ASSERT_EQ(Run(src, dir_ / "doc.attr", kPack), 0) << output_;
    EXPECT_EQ(ReadFileText(dir_ / "doc.attr"), GoldenAttributeFile());
}

TEST_F(CopyfileTest, UnpackAppliesTheLayoutAndDropsOtherAttributes) {
    std::string attr_file = dir_.Write("in.attr", GoldenAttributeFile());
    // user.alpha is set to a different value and user.stale is extra, so the result shows both
    // overwriting and removal.
    std::string dst = MakeFile("doc.txt", {{"user.stale", "old"}, {"user.alpha", "0"}});
    ASSERT_EQ(Run(attr_file, dst, kUnpack), 0) << output_;
    EXPECT_EQ(UserXattrs(dst), kGoldenAttrs);
}

TEST_F(CopyfileTest, RoundTripKeepsEveryAttribute) {
    // Edge cases: embedded zeros, an empty value, a 127-byte name after "user.", upper case that
    // sorts before lower, a UTF-8 name, a 32-byte Finder info and a 1000-byte fork.
    const Attrs attrs = {
        {"user.binary", std::string("\0\x01\xff\n\0", 5)},
        {"user.empty", ""},
        {"user." + std::string(127, 'n'), "longest name"},
        {"user.Zebra", "upper case sorts first"},
        {"user.utf8.caf\xc3\xa9", "\xe2\x82\xac"},
        {kFinderInfo, std::string("\x01\x02\x03\x04", 4) + std::string(27, '\0') + "\x7f"},
        {kResourceFork, std::string(1000, '\x5a')},
    };
    std::string src = MakeFile("a.txt", attrs);
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), 0) << output_;
    std::string dst = MakeFile("b.txt", {});
    ASSERT_EQ(Run(dir_ / "a.attr", dst, kUnpack), 0) << output_;
    EXPECT_EQ(UserXattrs(dst), attrs);
    // Packing the unpacked copy again must give identical bytes, so the layout depends only on the
    // attributes.
    ASSERT_EQ(Run(dst, dir_ / "b.attr", kPack), 0) << output_;
    EXPECT_EQ(ReadFileText(dir_ / "b.attr"), ReadFileText(dir_ / "a.attr"));
}

TEST_F(CopyfileTest, FinderInfoAlonePacksTo82Bytes) {
    std::string src = MakeFile("a.txt", {{kFinderInfo, GoldenFinderInfo()}});
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), 0);
    // The header is 26 bytes plus two 12-byte entries, which puts the 32-byte Finder info at 50;
    // the empty fork entry then points at 50 + 32 = 82, the end of the file.
    std::string expected = BigEndian32(0x00051607) + BigEndian32(0x00020000) + "Mac OS X        " + BigEndian16(2) +
                           BigEndian32(9) + BigEndian32(50) + BigEndian32(32) + BigEndian32(2) + BigEndian32(82) +
                           BigEndian32(0) + GoldenFinderInfo();
    EXPECT_EQ(ReadFileText(dir_ / "a.attr"), expected);

    // user.x is not in the file, so unpacking removes it.
    std::string dst = MakeFile("b.txt", {{"user.x", "1"}});
    ASSERT_EQ(Run(dir_ / "a.attr", dst, kUnpack), 0);
    EXPECT_EQ(UserXattrs(dst), (Attrs{{kFinderInfo, GoldenFinderInfo()}}));
}

TEST_F(CopyfileTest, FilteredNamesStayOnTheLocalSide) {
    // The pattern is upper case and has no "user." prefix, yet it matches user.local.secret.
    UseFilter("[EA]\nblack_ea_name = \"LOCAL.secret\"\n");
    std::string src = MakeFile("a.txt", {{"user.local.secret", "mine"}, {"user.shared", "ours"}});
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), 0);
    EXPECT_EQ(ReadFileText(dir_ / "a.attr").find("local.secret"), std::string::npos);

    // The filtered name keeps its local value and is not removed, while the unlisted user.stale
    // is.
    std::string dst = MakeFile("b.txt", {{"user.local.secret", "theirs"}, {"user.stale", "x"}});
    ASSERT_EQ(Run(dir_ / "a.attr", dst, kUnpack), 0);
    EXPECT_EQ(UserXattrs(dst), (Attrs{{"user.local.secret", "theirs"}, {"user.shared", "ours"}}));
}

TEST_F(CopyfileTest, NamesTooLongForAnEntryAreLeftOut) {
    // The part after "user." is 128 bytes, one more than an entry can hold; pack reports it and
    // leaves it out.
    std::string long_name = "user." + std::string(128, 'n');
    std::string src = MakeFile("a.txt", {{long_name, "v"}, {"user.short", "w"}});
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), 0);
    EXPECT_NE(output_.find("name longer than 127 bytes"), std::string::npos) << output_;
    std::string dst = MakeFile("b.txt", {});
    ASSERT_EQ(Run(dir_ / "a.attr", dst, kUnpack), 0);
    EXPECT_EQ(UserXattrs(dst), (Attrs{{"user.short", "w"}}));
}

// Large values need a file system that stores them; shared memory usually does.
class CopyfileLargeValues : public CopyfileTest {
protected:
    // First tries the scratch directory with a value one byte over kAttrValueMax, then /dev/shm,
    // and skips if neither stores it.
    void SetUp() override {
        CopyfileTest::SetUp();
        // A skip in the base SetUp only returns from that function, so the state is checked before
        // going on.
        if (IsSkipped()) return;
        std::string probe = MakeFile("probe", {});
        if (SetRawXattr(probe, "user.big", std::string(appledouble::kAttrValueMax + 1, 'b'))) {
            folder_ = dir_.path();
            return;
        }
        if (!std::filesystem::is_directory(kSharedMemory) || access(kSharedMemory, W_OK) != 0)
            GTEST_SKIP() << "no file system here stores values over 32768 bytes";
        // The TestDir under /dev/shm is owned here, and large files are placed in folder_.
        shm_ = std::make_unique<TestDir>(kSharedMemory);
        folder_ = shm_->path();
        std::string shm_probe = shm_->Write("probe", "");
        if (!SetRawXattr(shm_probe, "user.big", std::string(appledouble::kAttrValueMax + 1, 'b')))
            GTEST_SKIP() << "no file system here stores values over 32768 bytes";
    }

    // The path is fixed, so every call in a test returns the same file.
    std::string MakeLargeFile(const Attrs& attrs) {
        std::string path = folder_ + "/large";
        WriteFileText(path, "x");
        for (const auto& [key, value] : attrs) EXPECT_TRUE(SetRawXattr(path, key, value)) << key;
        return path;
    }

    static constexpr const char* kSharedMemory = "/dev/shm";
    std::unique_ptr<TestDir> shm_;
    std::string folder_;
};

// Parses with the claimed size equal to the bytes held; a failure is recorded with its reason, and
// the empty image is still returned.
appledouble::Image ParsePacked(const std::string& packed) {
    appledouble::Image image;
    std::string why;
    EXPECT_TRUE(appledouble::Parse(packed, packed.size(), image, why)) << why;
    return image;
}

// A value one byte over the limit keeps its entry, named but with length and offset 0, while a
// value of exactly kAttrValueMax is kept whole.
TEST_F(CopyfileLargeValues, OversizedValueIsPackedEmpty) {
    std::string src = MakeLargeFile({{"user.big", std::string(appledouble::kAttrValueMax + 1, 'b')},
                                     {"user.edge", std::string(appledouble::kAttrValueMax, 'e')}});
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), 0);
    EXPECT_NE(output_.find("skipping attr \"big\" (too big)"), std::string::npos) << output_;
    appledouble::Image image = ParsePacked(ReadFileText(dir_ / "a.attr"));
    ASSERT_EQ(image.attributes.size(), 2u);
    // Entries are in name order, so "big" comes before "edge".
    EXPECT_EQ(image.attributes[0].name, "big");
    EXPECT_EQ(image.attributes[0].length, 0u);
    EXPECT_EQ(image.attributes[0].offset, 0u);
    EXPECT_EQ(image.attributes[1].length, appledouble::kAttrValueMax);
}

// Values beyond the 131072-byte area are packed empty and the result says so;
// nothing past the area is written.
TEST_F(CopyfileLargeValues, PackStopsAtTheAttributeArea) {
    Attrs attrs;
    // Five values of kAttrValueMax bytes each. Four would already fill the whole area with no room
    // for headers, so only a, b and c get their data.
    for (char c = 'a'; c <= 'e'; ++c) attrs[std::string("user.") + c] = std::string(appledouble::kAttrValueMax, c);
    std::string src = MakeLargeFile(attrs);
    // The pack still succeeds, but it returns COPYFILE_PACK_AREA_FULL instead of 0.
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), COPYFILE_PACK_AREA_FULL);
    std::string packed = ReadFileText(dir_ / "a.attr");
    EXPECT_LE(packed.size(), appledouble::kAttrAreaMax);
    appledouble::Image image = ParsePacked(packed);
    ASSERT_EQ(image.attributes.size(), 5u);
    EXPECT_EQ(image.attributes[2].length, appledouble::kAttrValueMax);
    EXPECT_EQ(image.attributes[3].length, 0u);
    EXPECT_EQ(image.attributes[4].length, 0u);

    // This side reads back the largest file it writes.
    std::string dst = MakeLargeFile({});
    ASSERT_EQ(Run(dir_ / "a.attr", dst, kUnpack), 0) << output_;
    EXPECT_EQ(UserXattrs(dst).at("user.c"), attrs["user.c"]);
}

// A received attribute file must not reach namespaces that grant rights.
TEST_F(CopyfileTest, OnlyTheUserNamespaceIsTouched) {
    std::string src = MakeFile("a.txt", {{"user.a", "1"}});
    // Setting a trusted attribute needs privilege; the flag records whether it worked, and the
    // trusted checks below only run when it did.
    bool privileged = SetRawXattr(src, "trusted.secret", "t");
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), 0);
    EXPECT_EQ(ReadFileText(dir_ / "a.attr").find("secret"), std::string::npos);

    // Writer builds an attribute file directly: AddAttribute adds a name, and StoreValue sets a
    // value by the index in which the name was added.
    appledouble::Writer writer;
    writer.AddAttribute("security.capability");
    writer.StoreValue(0, std::string(20, '\x01'));
    std::string dst = MakeFile("b.txt", {});
    if (privileged) {
        ASSERT_TRUE(SetRawXattr(dst, "trusted.keep", "k"));
    }
    WriteFileText(dir_ / "b.attr", writer.Serialize());
    ASSERT_EQ(Run(dir_ / "b.attr", dst, kUnpack), 0);
    // The name from the file lands under the user prefix, as user.security.capability.
    EXPECT_EQ(UserXattrs(dst), (Attrs{{"user.security.capability", std::string(20, '\x01')}}));
    EXPECT_LT(lgetxattr(dst.c_str(), "security.capability", nullptr, 0), 0);
    if (privileged) {
        // The trusted attribute survives the unpack even though other unlisted attributes are
        // removed; its value is 1 byte long.
        EXPECT_EQ(lgetxattr(dst.c_str(), "trusted.keep", nullptr, 0), 1);
    }
}

TEST_F(CopyfileTest, AccessControlListsAreNotCarried) {
    // An attribute named com.apple.acl.text is never packed, even though it is in the user
    // namespace.
    std::string src = MakeFile("a.txt", {{"user.com.apple.acl.text", "!#acl 1\n"}, {"user.a", "1"}});
    ASSERT_EQ(Run(src, dir_ / "a.attr", kPack), 0);
    EXPECT_EQ(ReadFileText(dir_ / "a.attr").find("acl.text"), std::string::npos);

    appledouble::Writer writer;
    writer.AddAttribute("com.apple.acl.text");
    writer.AddAttribute("ok");
    writer.StoreValue(0, "!#acl 1\nuser:everyone:allow:read\n");
    writer.StoreValue(1, "yes");
    WriteFileText(dir_ / "b.attr", writer.Serialize());
    std::string dst = MakeFile("b.txt", {});
    ASSERT_EQ(Run(dir_ / "b.attr", dst, kUnpack), 0);
    EXPECT_EQ(UserXattrs(dst), (Attrs{{"user.ok", "yes"}}));
    // On unpack, the access control list entry is skipped with a message and the ordinary
    // attribute is applied.
    EXPECT_NE(output_.find("skipping access control list"), std::string::npos) << output_;
}

TEST_F(CopyfileTest, SymbolicLinksAreNeverFollowed) {
    std::string target = MakeFile("target.txt", {{"user.keep", "1"}});
    std::string link = dir_ / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string attr_file = dir_.Write("in.attr", GoldenAttributeFile());

    // Unpacking onto a link fails with ELOOP instead of reaching the target.
    EXPECT_EQ(Run(attr_file, link, kUnpack), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(Run(link, dir_ / "out.attr", kPack), -1);
    // Checking through a link reports no attributes (0), even though the target has one.
    EXPECT_EQ(Run(link, "", kCheck), 0);
    EXPECT_EQ(Run(target, link, kCopy), -1);
    EXPECT_EQ(UserXattrs(target), (Attrs{{"user.keep", "1"}}));

    // Nor is the attribute file written through one.
    std::string victim = dir_.Write("victim", "data");
    ASSERT_EQ(symlink(victim.c_str(), (dir_ / "out-link").c_str()), 0);
    // Packing to a path that is a link fails, and the file it points to keeps its contents.
    EXPECT_EQ(Run(target, dir_ / "out-link", kPack), -1);
    EXPECT_EQ(ReadFileText(victim), "data");
}

// The local file system refusing a value is reported once per attribute and
// answered with a result the worker treats as done, not as a failure to retry.
// The small value lies beyond 65554 bytes, so this also shows that a file as
// large as a pack can write is read whole.
TEST_F(CopyfileTest, RefusedAttributesAreReportedAndSkipped) {
    std::string probe = MakeFile("probe", {});
    // The test needs a file system that refuses values of kAttrValueMax bytes; where they fit,
    // there is nothing to refuse.
    if (SetRawXattr(probe, "user.big", std::string(appledouble::kAttrValueMax, 'b')))
        GTEST_SKIP() << "the file system stores 32768-byte values; nothing to refuse";
    appledouble::Writer writer;
    for (const char* name : {"big1", "big2", "big3", "small"}) ASSERT_TRUE(writer.AddAttribute(name));
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(writer.StoreValue(i, std::string(appledouble::kAttrValueMax, 'b')));
    ASSERT_TRUE(writer.StoreValue(3, "fits"));
    std::string file = writer.Serialize();
    // Three 32768-byte values make 98304 bytes, so the file is larger than that before headers are
    // counted.
    ASSERT_GT(file.size(), 98304u);
    WriteFileText(dir_ / "in.attr", file);

    std::string dst = MakeFile("doc.txt", {{"user.stale", "x"}});
    // The fitting value is applied and user.stale is removed, and the result is
    // COPYFILE_ATTR_REFUSED rather than -1.
    EXPECT_EQ(Run(dir_ / "in.attr", dst, kUnpack), COPYFILE_ATTR_REFUSED);
    EXPECT_EQ(UserXattrs(dst), (Attrs{{"user.small", "fits"}}));
    size_t reports = 0;
    // Each match moves pos one past its start, so every occurrence is counted once.
    for (size_t pos = 0; (pos = output_.find("refused by the local file system", pos)) != std::string::npos; ++pos)
        ++reports;
    EXPECT_EQ(reports, 3u) << output_;
    EXPECT_NE(output_.find("\"big2\""), std::string::npos) << output_;
}

// A directory can take attributes like a regular file.
TEST_F(CopyfileTest, UnpackOntoADirectory) {
    std::string attr_file = dir_.Write("in.attr", GoldenAttributeFile());
    std::string folder = dir_ / "folder";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(Run(attr_file, folder, kUnpack), 0) << output_;
    EXPECT_EQ(UserXattrs(folder), kGoldenAttrs);
}

TEST_F(CopyfileTest, CopyReplacesAttributesButKeepsQuarantineName) {
    std::string src = MakeFile("a", {{"user.a", "1"}, {"user.b", "2"}, {"user.figgledidiggledy", "src"}});
    std::string dst = MakeFile("b", {{"user.old", "x"}, {"user.figgledidiggledy", "dst"}});
    ASSERT_EQ(Run(src, dst, kCopy), 0) << output_;
    // Copying replaces the destination's user attributes, except user.figgledidiggledy, which
    // keeps the destination's value.
    EXPECT_EQ(UserXattrs(dst), (Attrs{{"user.a", "1"}, {"user.b", "2"}, {"user.figgledidiggledy", "dst"}}));
}

TEST_F(CopyfileTest, CheckTellsWhetherAttributesExist) {
    // Check returns COPYFILE_XATTR when user attributes exist, and 0 when there are none or the
    // file is missing.
    EXPECT_EQ(Run(MakeFile("with", {{"user.a", "1"}}), "", kCheck), static_cast<int>(COPYFILE_XATTR));
    EXPECT_EQ(Run(MakeFile("without", {}), "", kCheck), 0);
    EXPECT_EQ(Run(dir_ / "absent", "", kCheck), 0);
}

TEST_F(CopyfileTest, FailuresAreNegativeWithReason) {
    std::string src = MakeFile("a", {{"user.a", "1"}});
    // PACK without XATTR fails with ENOTSUP; a missing output directory gives ENOENT.
    EXPECT_EQ(Run(src, dir_ / "a.attr", COPYFILE_PACK), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(Run(src, dir_ / "missing/a.attr", kPack), -1);
    EXPECT_EQ(errno, ENOENT);
    // A missing source leaves no attribute file behind, and a missing attribute file leaves the
    // destination's attributes alone.
    EXPECT_EQ(Run(dir_ / "absent", dir_ / "b.attr", kPack), -1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "b.attr"));
    EXPECT_EQ(Run(dir_ / "absent.attr", src, kUnpack), -1);
    EXPECT_EQ(UserXattrs(src), (Attrs{{"user.a", "1"}}));
}

}  // namespace
