/*
 * Checks the name rules behind LocalName. CheckLocalName sorts a name into OK, not composed, not
 * UTF-8 or control byte. PrintableName hex-escapes bytes that could break or fake a log line.
 * FindUncomposedTwin searches an open directory for an entry whose spelling differs from a given
 * composed name but composes to it. The last test makes real entries in a temporary directory and
 * passes the directory descriptor.
 */
#include "LocalName.h"
#include "TestDir.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

TEST(LocalName, ClassifiesNames) {
    // Each case carries its own label, so a failed expectation says which input broke.
    const struct {
        const char* name;
        // A std::string rather than a C string, so the zero-byte case can keep its embedded NUL by
        // giving an explicit length of three.
        std::string text;
        LocalNameStatus status;
    } cases[] = {
        {"ascii", "report 2024.pdf", LOCAL_NAME_OK},
        {"composed accent", "Caf\xc3\xa9", LOCAL_NAME_OK},
        {"composed path", "/R\xc3\xa9sum\xc3\xa9/Caf\xc3\xa9", LOCAL_NAME_OK},
        {"four-byte emoji", "\xf0\x9f\x93\x81 folder", LOCAL_NAME_OK},
        {"empty", "", LOCAL_NAME_OK},
        {"decomposed accent", "Cafe\xcc\x81", LOCAL_NAME_NOT_COMPOSED},
        {"decomposed in a path", "/ok/Cafe\xcc\x81/x", LOCAL_NAME_NOT_COMPOSED},
        {"stray continuation byte", "a\x80", LOCAL_NAME_NOT_UTF8},
        {"latin-1 byte", "caf\xe9", LOCAL_NAME_NOT_UTF8},
        {"overlong slash", "a\xc0\xaf", LOCAL_NAME_NOT_UTF8},
        {"surrogate half", "\xed\xa0\x80", LOCAL_NAME_NOT_UTF8},
        {"cut sequence", "\xe2\x82", LOCAL_NAME_NOT_UTF8},
        {"tab", "a\tb", LOCAL_NAME_CONTROL_BYTE},
        {"line feed", "a\nb", LOCAL_NAME_CONTROL_BYTE},
        {"delete", "a\x7f", LOCAL_NAME_CONTROL_BYTE},
        {"zero byte", std::string("a\0b", 3), LOCAL_NAME_CONTROL_BYTE},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckLocalName(c.text), c.status) << c.name;
}

TEST(LocalName, PrintableNameEscapesWhatCouldForgeALogLine) {
    EXPECT_EQ(PrintableName("plain Caf\xc3\xa9"), "plain Caf\xc3\xa9");
    // Newline and tab come out as a backslash, x and two hex digits, so a name can never start a
    // new line in the log.
    EXPECT_EQ(PrintableName("a\nb\tc"), "a\\x0ab\\x09c");
    EXPECT_EQ(PrintableName("bad\xff"), "bad\\xff");
    // A backslash is escaped too, so "\x41" in a name is not read as "A".
    EXPECT_EQ(PrintableName("\\x41"), "\\x5cx41");
}

TEST(LocalName, FindsTheUncomposedTwinOfAComposedName) {
    TestDir dir;
    WriteFileText(dir / "Cafe\xcc\x81", "d");
    WriteFileText(dir / "plain", "p");
    UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    std::string actual;
    EXPECT_TRUE(FindUncomposedTwin(fd.get(), "Caf\xc3\xa9", &actual));
    EXPECT_EQ(actual, "Cafe\xcc\x81");
    // A name with no differently spelled entry on disk gives false; the out-parameter is optional
    // and left out here.
    EXPECT_FALSE(FindUncomposedTwin(fd.get(), "plain"));
    // This composed name has no entry at all, in any spelling, so the lookup also gives false.
    EXPECT_FALSE(FindUncomposedTwin(fd.get(), "R\xc3\xa9sum\xc3\xa9"));
}

}  // namespace
