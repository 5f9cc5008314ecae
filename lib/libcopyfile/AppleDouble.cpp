/*
 * Encodes and decodes the attribute file described in AppleDouble.h, using big-endian helpers over
 * a std::string. Writer collects every name first, then the values, and tracks entries_size_ and
 * values_ so that DataStart and DataEnd give the layout. Serialize writes the fixed header, the
 * two entry descriptors and the Finder information, then the attribute header, entries and values,
 * leaving every unset byte zero. Parse checks the fixed header and both entry ranges against the
 * file size and copies the Finder information and fork range into an Image. Only when the Finder
 * entry is longer than kFinderInfoSize does it pass the head to ParseAttributes, which walks the
 * attribute entries.
 */
#include "AppleDouble.h"

#include <cstring>

namespace appledouble {
namespace {

// Fixed positions in the header.
constexpr size_t kMagicPos = 0;
constexpr size_t kVersionPos = 4;
constexpr size_t kFillerPos = 8;
// The two entry descriptors follow the count, 12 bytes each (id, offset, length), so the second
// starts at 26 + 12 = 38.
constexpr size_t kEntryCountPos = 24;
constexpr size_t kEntry1Pos = 26;
constexpr size_t kEntry2Pos = 38;
constexpr size_t kEntryIdField = 0;
constexpr size_t kEntryOffsetField = 4;
constexpr size_t kEntryLengthField = 8;
// Counted from the start of the file, these fields lie inside the attribute header that begins at
// kAttrHeaderOffset (84). The count at 118 ends just before the entries at 120.
constexpr size_t kAttrTotalSizePos = 92;
constexpr size_t kAttrDataStartPos = 96;
constexpr size_t kAttrDataLengthPos = 100;
constexpr size_t kAttrCountPos = 118;
// Within one attribute entry.
constexpr size_t kAttrOffsetField = 0;
constexpr size_t kAttrLengthField = 4;
// The name length follows offset (4 bytes), length (4 bytes) and two flag bytes, and the name
// itself starts at kAttrEntryFixedSize (11).
constexpr size_t kAttrNameLengthField = 10;

// Entry sizes are rounded up to a multiple of 4 with this mask.
constexpr uint32_t kEntryAlignMask = 3;

// Writes the most significant byte first. `out` must already be long enough, which Serialize
// ensures by sizing it before any Put.
void Put16(std::string& out, size_t pos, uint16_t value) {
    out[pos] = static_cast<char>(value >> 8);
    out[pos + 1] = static_cast<char>(value);
}

void Put32(std::string& out, size_t pos, uint32_t value) {
    out[pos] = static_cast<char>(value >> 24);
    out[pos + 1] = static_cast<char>(value >> 16);
    out[pos + 2] = static_cast<char>(value >> 8);
    out[pos + 3] = static_cast<char>(value);
}

// The readers do no bounds checks, so callers first check `pos` against the size of the view.
uint8_t Get8(std::string_view in, size_t pos) { return static_cast<uint8_t>(in[pos]); }

uint16_t Get16(std::string_view in, size_t pos) {
    return static_cast<uint16_t>(Get8(in, pos) << 8 | Get8(in, pos + 1));
}

uint32_t Get32(std::string_view in, size_t pos) {
    return static_cast<uint32_t>(Get8(in, pos)) << 24 | static_cast<uint32_t>(Get8(in, pos + 1)) << 16 |
           static_cast<uint32_t>(Get8(in, pos + 2)) << 8 | static_cast<uint32_t>(Get8(in, pos + 3));
}

void PutEntry(std::string& out, size_t pos, uint32_t id, uint32_t offset, uint32_t length) {
    Put32(out, pos + kEntryIdField, id);
    Put32(out, pos + kEntryOffsetField, offset);
    Put32(out, pos + kEntryLengthField, length);
}

struct EntryDescriptor {
    uint32_t id;
    uint32_t offset;
    uint32_t length;
};

EntryDescriptor GetEntry(std::string_view in, size_t pos) {
    return {Get32(in, pos + kEntryIdField), Get32(in, pos + kEntryOffsetField), Get32(in, pos + kEntryLengthField)};
}

// Stores the reason and returns false, so callers can fail in a single return statement.
bool Fail(std::string& why, const std::string& reason) {
    why = reason;
    return false;
}

// Reads the entry at `pos`, checking with 64-bit sums that its fixed part, its name and its value
// all lie within `head`. `name_length` includes the terminating zero and lets the caller step to
// the next entry.
bool ParseAttributeEntry(std::string_view head, uint64_t pos, Attribute& attr, uint8_t& name_length,
                         std::string& why) {
    if (pos + kAttrEntryFixedSize > head.size()) return Fail(why, "Incomplete or corrupt attribute entry");
    name_length = Get8(head, pos + kAttrNameLengthField);
    if (name_length < kAttrNameLengthMin || name_length > kAttrNameLengthMax)
        return Fail(why, "Corrupt attribute entry (name length is " + std::to_string(name_length) + " bytes)");
    if (pos + kAttrEntryFixedSize + name_length > head.size())
        return Fail(why, "Incomplete or corrupt attribute entry");
    // Example: name length 3 with bytes a, b, 0 gives find 2, which equals 3 - 1, so the name is
    // "ab". Bytes a, 0, 0 give 1 and are rejected, and a name with no zero gives npos and is
    // rejected too.
    std::string_view name = head.substr(pos + kAttrEntryFixedSize, name_length);
    // Exactly one zero, at the end: an earlier one would hide the real name.
    if (name.find('\0') != static_cast<size_t>(name_length - 1))
        return Fail(why, "Corrupt attribute entry (name is not terminated)");
    attr.name = std::string(name.substr(0, name_length - 1));
    attr.offset = Get32(head, pos + kAttrOffsetField);
    attr.length = Get32(head, pos + kAttrLengthField);
    // The value must lie within `head`, not just within the file, because unpacking slices it out
    // of the head.
    if (static_cast<uint64_t>(attr.offset) + attr.length > head.size())
        return Fail(why, "Incomplete or corrupt attribute entry (value out of range)");
    return true;
}

// Entries start at kAttrEntriesOffset, and each takes EntrySize of its name length, so the walk
// stays 4-aligned. `pos` is 64-bit, so even 65535 entries cannot overflow it. Attributes parsed
// before a failure stay in `image`.
bool ParseAttributes(std::string_view head, Image& image, std::string& why) {
    if (head.size() < kAttrEntriesOffset) return Fail(why, "Incomplete or corrupt attribute header");
    if (memcmp(head.data() + kAttrHeaderOffset, kAttrMagic, strlen(kAttrMagic)) != 0)
        return Fail(why, "Not a valid attribute header");
    uint16_t count = Get16(head, kAttrCountPos);
    uint64_t pos = kAttrEntriesOffset;
    for (uint16_t i = 0; i < count; ++i) {
        Attribute attr;
        uint8_t name_length = 0;
        if (!ParseAttributeEntry(head, pos, attr, name_length, why)) return false;
        image.attributes.push_back(std::move(attr));
        pos += EntrySize(name_length);
    }
    return true;
}

}  // namespace

// Example: name "ab" gives 3 with its zero; 11 + 3 = 14, plus 3 is 17, masked down to 16. The
// longest name, 127 bytes plus the zero, gives 140.
uint32_t EntrySize(size_t name_length_with_zero) {
    return static_cast<uint32_t>(kAttrEntryFixedSize + name_length_with_zero + kEntryAlignMask) & ~kEntryAlignMask;
}

bool Writer::AddAttribute(const std::string& name) {
    // Once value bytes exist, a new entry would push DataEnd past the limit that StoreValue
    // already checked, and only DataStart is tested here, so names are refused from then on.
    if (name.empty() || name.size() > kAttrNameMax || !values_.empty()) return false;
    uint32_t size = EntrySize(name.size() + 1);
    // The sum is taken in 64 bits so it cannot wrap before the comparison.
    if (static_cast<uint64_t>(DataStart()) + size > kAttrAreaMax) return false;
    entries_.push_back(Entry{name, 0, 0, false});
    entries_size_ += size;
    return true;
}

bool Writer::StoreValue(size_t index, const std::string& value) {
    if (static_cast<uint64_t>(DataEnd()) + value.size() > kAttrAreaMax) return false;
    Entry& entry = entries_[index];
    // Offsets are kept relative to values_, and Serialize adds DataStart to turn them into file
    // offsets.
    entry.value_offset = static_cast<uint32_t>(values_.size());
    entry.length = static_cast<uint32_t>(value.size());
    entry.stored = true;
    values_ += value;
    return true;
}

// Without attributes the file is just the 82-byte fixed header, with the fork right after it; with
// attributes the fork follows the last value.
uint32_t Writer::ResourceForkOffset() const { return HasAttributeData() ? DataEnd() : kHeaderSize; }

std::string Writer::Serialize() const {
    // The buffer is sized to the fork offset and zero-filled, so padding, reserved fields and name
    // terminators need no writes.
    std::string out(ResourceForkOffset(), '\0');
    Put32(out, kMagicPos, kMagic);
    Put32(out, kVersionPos, kVersion);
    memcpy(&out[kFillerPos], kFiller, kFillerSize);
    Put16(out, kEntryCountPos, kEntryCount);
    // With attributes, the Finder entry also spans the attribute header, entries and values.
    // Example: one attribute "ab" (a 16-byte entry) with a 5-byte value gives DataStart 136 and
    // DataEnd 141, so the Finder length is 91 and the fork offset is 141.
    uint32_t finder_length = HasAttributeData() ? DataEnd() - kFinderInfoOffset : kFinderInfoSize;
    PutEntry(out, kEntry1Pos, kEntryIdFinderInfo, kFinderInfoOffset, finder_length);
    PutEntry(out, kEntry2Pos, kEntryIdResourceFork, ResourceForkOffset(), resource_fork_length_);
    memcpy(&out[kFinderInfoOffset], finder_info_.data(), kFinderInfoSize);
    if (!HasAttributeData()) return out;

    // Padding, debug tag, reserved bytes and flags stay zero.
    memcpy(&out[kAttrHeaderOffset], kAttrMagic, strlen(kAttrMagic));
    Put32(out, kAttrTotalSizePos, DataEnd());
    Put32(out, kAttrDataStartPos, DataStart());
    Put32(out, kAttrDataLengthPos, static_cast<uint32_t>(values_.size()));
    Put16(out, kAttrCountPos, static_cast<uint16_t>(entries_.size()));
    size_t pos = kAttrEntriesOffset;
    for (const Entry& entry : entries_) {
        // An entry whose value was never stored gets offset 0 and length 0.
        Put32(out, pos + kAttrOffsetField, entry.stored ? DataStart() + entry.value_offset : 0);
        Put32(out, pos + kAttrLengthField, entry.length);
        // The length byte counts the zero, which the zero-filled buffer already holds after the
        // name; at most 127 + 1 = 128, so it fits in one byte.
        out[pos + kAttrNameLengthField] = static_cast<char>(entry.name.size() + 1);
        memcpy(&out[pos + kAttrEntryFixedSize], entry.name.data(), entry.name.size());
        pos += EntrySize(entry.name.size() + 1);
    }
    memcpy(&out[DataStart()], values_.data(), values_.size());
    return out;
}

// If the header fails, `image` is left as it was; it is reset only after the fixed header and both
// ranges pass.
bool Parse(std::string_view head, uint64_t file_size, Image& image, std::string& why) {
    const std::string kNotAppleDouble = "Not a valid Apple Double header";
    // Requires at least the 82-byte fixed header, and a head no longer than the file.
    if (head.size() < kHeaderSize || file_size < head.size()) return Fail(why, kNotAppleDouble);
    EntryDescriptor finder = GetEntry(head, kEntry1Pos);
    EntryDescriptor fork = GetEntry(head, kEntry2Pos);
    if (Get32(head, kMagicPos) != kMagic || Get32(head, kVersionPos) != kVersion ||
        Get16(head, kEntryCountPos) != kEntryCount || finder.id != kEntryIdFinderInfo ||
        fork.id != kEntryIdResourceFork)
        return Fail(why, kNotAppleDouble);
    // The Finder information and the attribute header sit at fixed places.
    if (finder.offset != kFinderInfoOffset || finder.length < kFinderInfoSize)
        return Fail(why, "Corrupt Finder information entry");
    if (static_cast<uint64_t>(finder.offset) + finder.length > file_size)
        return Fail(why, "Incomplete or corrupt attribute file (Finder information entry out of range)");
    if (static_cast<uint64_t>(fork.offset) + fork.length > file_size)
        return Fail(why, "Incomplete or corrupt attribute file (resource fork out of range)");

    image = Image();
    image.finder_info = std::string(head.substr(kFinderInfoOffset, kFinderInfoSize));
    image.resource_fork_offset = fork.offset;
    image.resource_fork_length = fork.length;
    // A Finder entry longer than kFinderInfoSize is how Serialize marks that attributes are
    // present.
    if (finder.length > kFinderInfoSize) return ParseAttributes(head, image, why);
    return true;
}

}  // namespace appledouble
