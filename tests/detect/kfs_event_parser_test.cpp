// Framing and decoding of the event daemon's records: every record is
// measured exactly, every prefix of it waits for more, invalid ones are
// told at once, and no read goes past the bytes given (each case runs on
// a heap copy of exactly its bytes, which the address sanitizer guards).
#include "KfsEventParser.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds file information with fixed dev, uid and gid, so each test sets only the inode and mode
// it checks; the debug test expects this dev printed as 18446744073709551614 and uid and gid as
// 501 and 20.
kfs_event_arg_finfo Info(uint64_t ino, uint32_t mode) {
    kfs_event_arg_finfo info;
    info.ino = ino;
    info.dev = 0xFFFFFFFE;
    info.mode = mode;
    info.uid = 501;
    info.gid = 20;
    return info;
}

// The four bytes of `value` in host byte order, used to hand the framer a record holding nothing
// but its type word.
std::string Bytes32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// A heap block of exactly the given bytes.
std::unique_ptr<uint8_t[]> Exact(const std::string& bytes) {
    // An empty input still gets a one-byte block, so the pointer is a real allocation; the length
    // passed on stays 0, so that byte is never part of the input.
    auto block = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
    memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

// The temporary block lives until the end of the full expression, so the pointer stays valid for
// the whole PrintEvent call. As the tests below expect, the result is the record's length when it
// is complete, 0 when more bytes are needed, and -1 when it is invalid.
int Frame(const std::string& bytes) { return PrintEvent(Exact(bytes).get(), bytes.size()); }

// Like Frame, but decodes the arguments into `args`, returning 0 on success and -1 when any
// argument fails or the bytes run out.
int Parse(const std::string& record, KfsEventArgs& args) {
    return ParseEventArguments(Exact(record).get(), record.size(), args);
}

struct ValidCase {
    const char* name;
    std::string record;
};

// Records that must frame to exactly their own length: with no arguments, with flag bits on the
// type, at the 4096-byte argument limit, and with argument types that are framed but not decoded.
std::vector<ValidCase> ValidRecords() {
    const uint64_t stamp = 1234567890123ULL;
    // An 8-byte stamp and this 4-byte value cover the fixed argument sizes the parser checks.
    const uint32_t four = 7;
    return {
        {"no arguments", KfsRecordWriter(FSE_CREATE_FILE, 1).Finish()},
        {"bare dropped", KfsRecordWriter(FSE_EVENTS_DROPPED, 0).Finish()},
        {"create", KfsRecordWriter(FSE_CREATE_FILE, 42).AddString("/w/a.txt").AddFinfo(Info(9, 0x81A4)).Finish()},
        {"rename with dropped bit",
         KfsRecordWriter(FSE_RENAME | FSE_CONTAINS_DROPPED_EVENTS, 42)
             .AddString("/w/a")
             .AddFinfo(Info(1, 0x41ED))
             .AddString("/w/b")
             .AddFinfo(Info(1, 0x41ED))
             .Finish()},
        {"combined", KfsRecordWriter(FSE_CONTENT_MODIFIED | FSE_COMBINED_EVENTS, 3).AddString("/w/x").Finish()},
        {"time stamp", KfsRecordWriter(FSE_STAT_CHANGED, 3).AddArgument(FSE_ARG_INT64, &stamp, 8).Finish()},
        {"single fields", KfsRecordWriter(FSE_XATTR_REMOVED, 3)
                              .AddString("/w/f")
                              .AddArgument(FSE_ARG_INO, &four, 4)
                              .AddArgument(FSE_ARG_UID, &four, 4)
                              .AddArgument(FSE_ARG_DEV, &four, 4)
                              .AddArgument(FSE_ARG_MODE, &four, 4)
                              .AddArgument(FSE_ARG_GID, &four, 4)
                              .Finish()},
        {"longest argument", KfsRecordWriter(FSE_DELETE, 3).AddArgument(FSE_ARG_RAW, std::string(4096, 'r').data(), 4096).Finish()},
        {"types not decoded", KfsRecordWriter(FSE_CHOWN, 3)
                                  .AddArgument(FSE_ARG_VNODE, "v", 1)
                                  .AddArgument(FSE_ARG_PATH, "p", 1)
                                  .AddArgument(FSE_ARG_INT32, &four, 4)
                                  .Finish()},
    };
}

TEST(PrintEvent, MeasuresEachRecordAndWaitsOnEveryPrefix) {
    for (const ValidCase& c : ValidRecords()) {
        // A complete record alone is measured to its own size.
        EXPECT_EQ(Frame(c.record), static_cast<int>(c.record.size())) << c.name;
        // With the next record behind it, only its own bytes count.
        EXPECT_EQ(Frame(c.record + KfsRecordWriter(FSE_DELETE, 1).Finish()), static_cast<int>(c.record.size()))
            << c.name;
        // Every prefix, the empty one included, must return 0 (wait for more) and never -1, since
        // a reader may get a record in any number of pieces.
        for (size_t prefix = 0; prefix < c.record.size(); ++prefix) {
            ASSERT_EQ(Frame(c.record.substr(0, prefix)), 0) << c.name << " cut at " << prefix;
        }
    }
    // A record with no arguments is the smallest one, so kKfsMinRecordSize is the least a reader
    // must hold before framing.
    EXPECT_EQ(KfsRecordWriter(FSE_CREATE_FILE, 1).Finish().size(), kKfsMinRecordSize);
}

// Each case is refused with -1 and logs a message naming the bad value; the type is judged from
// the type word alone, as the four-byte case shows, and an argument's header before its payload.
TEST(PrintEvent, RefusesInvalidKindsArgumentTypesAndLengths) {
    LogCapture log;
    const std::string long_arg(4097, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"kind 11", KfsRecordWriter(11, 1).Finish(), "invalid event type (11)"},
        {"kind 998", KfsRecordWriter(998, 1).Finish(), "invalid event type (998)"},
        {"kind bits only", Bytes32(0xFFF), "invalid event type (4095)"},
        {"argument type 0", KfsRecordWriter(FSE_DELETE, 1).AddArgument(0, "a", 1).Finish(), "invalid event argument (0)"},
        {"argument type 13", KfsRecordWriter(FSE_DELETE, 1).AddArgument(13, "a", 1).Finish(),
         "invalid event argument (13)"},
        {"argument of 4097 bytes", KfsRecordWriter(FSE_DELETE, 1).AddArgument(FSE_ARG_RAW, long_arg.data(), 4097).Finish(),
         "invalid event argument length (4097)"},
        // The bad header is told before its payload arrives.
        {"bad header, no payload yet",
         KfsRecordWriter(FSE_DELETE, 1).Finish().substr(0, 8) + std::string("\x0d\x00\x10\x00", 4),
         "invalid event argument (13)"},
    };
    for (const Case& c : cases) {
        // -1 means the stream cannot be framed further, unlike 0, which asks for more bytes.
        EXPECT_EQ(Frame(c.bytes), -1) << c.name;
        // The capture accumulates across cases, so each lookup searches all the text logged so
        // far.
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name;
    }
    // Refusals are logged at error level under the detector-bsd prefix.
    EXPECT_NE(log.text().find("[ERROR] detector-bsd("), std::string::npos);
}

TEST(PrintEvent, LogsTheRecordAtDebugWithinItsBytes) {
    // The capture's configuration turns on detector debug output, which is what prints the record.
    LogCapture log("detector_debug=7\n");
    // A string argument without its terminating zero: only its bytes show.
    const std::string record = KfsRecordWriter(FSE_RENAME | FSE_CONTAINS_DROPPED_EVENTS, 77)
                                   .AddArgument(FSE_ARG_STRING, "/w/abc", 4)
                                   .AddFinfo(Info(5, 0x41ED))
                                   .Finish();
    // Debug printing must not change the measured length.
    ASSERT_EQ(Frame(record), static_cast<int>(record.size()));
    const std::string text = log.text();
    EXPECT_NE(text.find("# ------------- Event ------------ \n"), std::string::npos);
    EXPECT_NE(text.find("type = FSE_RENAME\n"), std::string::npos);
    // The dropped-events flag bit on the type is printed as its own flags line, apart from the
    // type name.
    EXPECT_NE(text.find("flags: contains dropped events (path truncated)\n"), std::string::npos);
    EXPECT_NE(text.find("pid = 77\n"), std::string::npos);
    // The argument's declared length of 4 limits the print to "/w/a", though the given text
    // continues.
    EXPECT_NE(text.find("ARG_STRING: /w/a\n"), std::string::npos) << text;
    // The mode is printed in hexadecimal: 0x41ED shows as 41ed.
    EXPECT_NE(text.find("ARG_FINFO: ino = 5, dev = 18446744073709551614, mode = 41ed, uid = 501, gid = 20\n"),
              std::string::npos)
        << text;
}

TEST(ParseEventArguments, DecodesBothPathsAndTheirFileInformation) {
    const uint32_t mode = 0x41ED;
    const uint64_t stamp = 99;
    // The order is stamp, first path, its information, second path, then a lone mode, to show how
    // fields are assigned by position.
    const std::string record = KfsRecordWriter(FSE_RENAME, 1)
                                   .AddArgument(FSE_ARG_INT64, &stamp, 8)
                                   .AddString("/w/from")
                                   .AddFinfo(Info(11, 0x81A4))
                                   .AddString("/w/to")
                                   // After the second path, fields go to its information.
                                   .AddArgument(FSE_ARG_MODE, &mode, 4)
                                   .Finish();
    KfsEventArgs args;
    ASSERT_EQ(Parse(record, args), 0);
    EXPECT_EQ(args.first_path, "/w/from");
    EXPECT_EQ(args.second_path, "/w/to");
    EXPECT_EQ(args.first_info.ino, 11u);
    EXPECT_EQ(args.first_info.mode, 0x81A4u);
    EXPECT_EQ(args.first_info.uid, 501u);
    EXPECT_EQ(args.second_info.mode, mode);
    // The second path got no inode field, so its inode reads 0: fields not named in the record
    // stay zero.
    EXPECT_EQ(args.second_info.ino, 0u);
    EXPECT_EQ(args.int64_value, stamp);
    // args_length counts every byte after the record header, all arguments included.
    EXPECT_EQ(args.args_length, record.size() - kKfsHeaderSize);
}

TEST(ParseEventArguments, StringsStopAtTheirZeroOrTheirLength) {
    KfsEventArgs args;
    // Nine bytes with a zero after "/w/a": the path stops at the zero and the trailing "/etc" is
    // ignored.
    ASSERT_EQ(Parse(KfsRecordWriter(FSE_DELETE, 1).AddArgument(FSE_ARG_STRING, "/w/a\0/etc", 9).Finish(), args), 0);
    EXPECT_EQ(args.first_path, "/w/a");
    // No zero within the four declared bytes: the path is exactly those four bytes.
    ASSERT_EQ(Parse(KfsRecordWriter(FSE_DELETE, 1).AddArgument(FSE_ARG_STRING, "/w/abc", 4).Finish(), args), 0);
    EXPECT_EQ(args.first_path, "/w/a");
    // An empty first string leaves the first path to the next one.
    ASSERT_EQ(Parse(KfsRecordWriter(FSE_RENAME, 1).AddString("").AddString("/w/b").Finish(), args), 0);
    EXPECT_EQ(args.first_path, "/w/b");
    EXPECT_EQ(args.second_path, "");
}

// Each bad argument comes after a good path, so the test can show the path is kept though the
// record as a whole returns -1.
TEST(ParseEventArguments, WrongSizesAndUndecodedTypesFailTheRecordOnly) {
    LogCapture log;
    const uint32_t four = 4;
    const uint16_t two = 2;
    struct Case {
        const char* name;
        std::string record;
        const char* message;
    } cases[] = {
        {"short int64", KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddArgument(FSE_ARG_INT64, &four, 4).Finish(),
         "Fatal: expect FSE_ARG_INT64 but but length = 4"},
        {"short finfo", KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddArgument(FSE_ARG_FINFO, "12345678901234567890", 20).Finish(),
         "Fatal: expect FSE_ARG_FINFO but kea_len = 20"},
        {"short inode", KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddArgument(FSE_ARG_INO, &two, 2).Finish(),
         "Fatal: expect a 4-byte argument 7 but length = 2"},
        {"vnode", KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddArgument(FSE_ARG_VNODE, "v", 1).Finish(),
         "skip event argument: 1"},
        {"path", KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddArgument(FSE_ARG_PATH, "p", 1).Finish(),
         "skip event argument: 3"},
        {"int32", KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddArgument(FSE_ARG_INT32, &four, 4).Finish(),
         "skip event argument: 4"},
        {"raw", KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddArgument(FSE_ARG_RAW, "r", 1).Finish(),
         "skip event argument: 6"},
    };
    for (const Case& c : cases) {
        KfsEventArgs args;
        EXPECT_EQ(Parse(c.record, args), -1) << c.name;
        // Decoding went on: the path is there.
        EXPECT_EQ(args.first_path, "/w/a") << c.name;
        EXPECT_NE(log.text().find(std::string("[ERROR] detector-bsd(")), std::string::npos);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name;
    }
}

TEST(ParseEventArguments, ARecordCutShortFailsWithoutReadingPastIt) {
    const std::string record = KfsRecordWriter(FSE_DELETE, 1).AddString("/w/a").AddFinfo(Info(1, 0)).Finish();
    // Every length short of the full record, zero included, must fail; the exact heap copy makes
    // any read past the cut a sanitizer error instead of a silent pass.
    for (size_t length = 0; length < record.size(); ++length) {
        KfsEventArgs args;
        EXPECT_EQ(Parse(record.substr(0, length), args), -1) << length;
    }
}

}  // namespace
