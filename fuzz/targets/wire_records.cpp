// The small records of the wire (object ids, metadata, attribute blocks,
// views, version texts) and the section primitives under them, each read
// from a real channel; a record read is written and read again unchanged.
#include "FuzzPeer.h"
#include "FuzzSelector.h"
#include "FuzzTarget.h"

#include "ProtoCommon.h"
#include "ProtoRecords.h"

#include <functional>

namespace {

// Reads with |read|; an accepted record must survive |write| and |read| again.
template <typename Record>
int ReadRoundTrip(Channel& channel, int (*read)(Channel&, Record&), int (*write)(Channel&, const Record&),
                  bool (*same)(const Record&, const Record&)) {
    // Returns 1 when the input is refused; otherwise the record is written and read back from a
    // fresh channel, and both the second read and the field comparison must pass.
    Record record;
    if (read(channel, record) != 0) return 1;
    const std::string bytes = RecordWire([&](Channel& out) { return write(out, record); });
    FuzzChannel again(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Record copy;
    FUZZ_CHECK(read(again.channel, copy) == 0, "a record written from one read is refused");
    FUZZ_CHECK(same(record, copy), "a record reads back different");
    return 0;
}

// Each Same* compares only the fields it lists; a field left out can differ after a round trip
// without failing the check.
bool SameId(const ObjectID& a, const ObjectID& b) { return a.sync_id == b.sync_id && a.path == b.path; }
bool SameMetadata(const ObjectMetadata& a, const ObjectMetadata& b) {
    return a.mtime == b.mtime && a.size == b.size && a.checksum == b.checksum;
}
bool SameBlock(const CommonAttributeBlock& a, const CommonAttributeBlock& b) { return a.mtime == b.mtime; }
bool SameView(const View& a, const View& b) { return a.id == b.id && a.name == b.name; }
template <typename Version>
bool SameVersion(const Version& a, const Version& b) {
    return a.major_number == b.major_number && a.minor_number == b.minor_number && a.patch_number == b.patch_number;
}

// name builds the seed names; read runs on the fuzz input; write_valid produces the well-formed
// bytes for that reader's valid seed.
struct RecordReader {
    const char* name;
    std::function<int(Channel&)> read;
    std::function<int(Channel&)> write_valid;
};

const std::vector<RecordReader>& Readers() {
    // The order is the selector value: FuzzPicked(i) in FuzzSeeds targets the i-th entry, and the
    // bad seeds below use 4 for protocol-version and 0 for object-id, so reordering would send
    // them to other readers.
    static const std::vector<RecordReader> readers = {
        {"object-id",
         [](Channel& c) { return ReadRoundTrip<ObjectID>(c, ProtoReadObjectId, ProtoWriteObjectId, SameId); },
         [](Channel& c) { return ProtoWriteObjectId(c, ObjectID{77, "/docs/a.txt"}); }},
        {"metadata",
         [](Channel& c) {
             return ReadRoundTrip<ObjectMetadata>(c, ProtoReadObjectMetadata, ProtoWriteObjectMetadata, SameMetadata);
         },
         [](Channel& c) { return ProtoWriteObjectMetadata(c, ObjectMetadata{1700000000, 12345, "0123abcd"}); }},
        {"common-attributes",
         [](Channel& c) {
             return ReadRoundTrip<CommonAttributeBlock>(c, ProtoReadCommonAttributeBlock,
                                                        ProtoWriteCommonAttributeBlock, SameBlock);
         },
         [](Channel& c) { return ProtoWriteCommonAttributeBlock(c, CommonAttributeBlock{42}); }},
        {"view", [](Channel& c) { return ReadRoundTrip<View>(c, ProtoReadView, ProtoWriteView, SameView); },
         [](Channel& c) { return ProtoWriteView(c, View{3, "Team share"}); }},
        {"protocol-version",
         [](Channel& c) {
             return ReadRoundTrip<ProtocolVersion>(c, ProtoReadProtocolVersion, ProtoWriteProtocolVersion,
                                                   SameVersion<ProtocolVersion>);
         },
         [](Channel& c) {
             ProtocolVersion v;
             v.major_number = 4;
             v.minor_number = 0;
             // The largest 32-bit patch number, so the valid seed covers the top of its range
             // through the round trip.
             v.patch_number = 4294967295u;
             return ProtoWriteProtocolVersion(c, v);
         }},
        {"filter-version",
         [](Channel& c) {
             return ReadRoundTrip<FilterVersion>(c, ProtoReadFilterVersion, ProtoWriteFilterVersion,
                                                 SameVersion<FilterVersion>);
         },
         [](Channel& c) {
             FilterVersion v;
             v.major_number = 1;
             v.minor_number = 1;
             return ProtoWriteFilterVersion(c, v);
         }},
        {"enc-section",
         [](Channel& c) {
             std::string plain;
             // Only acceptance is checked here, not a round trip; a negative result is a refusal.
             return ProtoReadDecSection(c, ZPROTO_ID_PASSWD, plain) < 0 ? 1 : 0;
         },
         [](Channel& c) { return ProtoWriteEncSection(c, ZPROTO_ID_PASSWD, "s3cret pass"); }},
        {"var-data",
         [](Channel& c) {
             uint8_t buffer[64];
             // Reads into a 64-byte buffer; the valid seed writes 6 bytes, so longer lengths come
             // only from mutation.
             return ProtoReadVarData(c, buffer, sizeof(buffer)) < 0 ? 1 : 0;
         },
         [](Channel& c) { return ProtoWriteVarData(c, "abcdef", 6); }},
        {"header",
         [](Channel& c) {
             uint16_t length = 0;
             uint8_t command = 0, version = 0;
             return ProtoReadHeader(c, length, command, version) != 0 ? 1 : 0;
         },
         [](Channel& c) { return ProtoWriteHeader(c, 0, SCMD_EVT_PULL); }},
    };
    return readers;
}

}  // namespace

// No reader is picked for input FuzzPick cannot map to an entry, and that input returns 1.
int FuzzOne(const uint8_t* data, size_t size) {
    const RecordReader* reader = FuzzPick(Readers(), data, size);
    if (!reader) return 1;
    FuzzChannel wire(data, size);
    return reader->read(wire.channel);
}

std::vector<FuzzSeed> FuzzSeeds() {
    std::vector<FuzzSeed> seeds;
    // Each reader gets a valid seed prefixed with its index plus the truncations AddTruncations
    // derives from it.
    for (size_t i = 0; i < Readers().size(); ++i) {
        const RecordReader& reader = Readers()[i];
        const std::string valid = FuzzPicked(i, RecordWire(reader.write_valid));
        seeds.push_back({std::string("valid-") + reader.name, valid, true});
        AddTruncations(seeds, reader.name, valid, 1);
    }
    // A protocol-version-2 section holding the text "4.0", sent to the protocol-version reader and
    // expected to be refused.
    seeds.push_back({"bad-version-text", FuzzPicked(4, RecordWire([](Channel& c) {
                                                         return ProtoWriteSection(c, ZPROTO_ID_PROTO_VERSION_2,
                                                                                  std::string("4.0"));
                                                     })),
                     false});
    // A bare path section sent to the object-id reader, which is expected to refuse it.
    seeds.push_back({"bad-wrong-section", FuzzPicked(0, RecordWire([](Channel& c) {
                                                          return ProtoWriteSection(c, ZPROTO_ID_PATH,
                                                                                   std::string("/a"));
                                                      })),
                     false});
    return seeds;
}
