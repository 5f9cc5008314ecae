// The attribute file's layout: an AppleDouble version 2 header with two
// entries (Finder information, resource fork) whose first entry carries the
// extended-attribute header and values. All fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace appledouble {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr char kFiller[] = "Mac OS X        ";  // 16 bytes, no terminator written
constexpr size_t kFillerSize = 16;
constexpr uint16_t kEntryCount = 2;
constexpr uint32_t kEntryIdResourceFork = 2;
constexpr uint32_t kEntryIdFinderInfo = 9;

constexpr uint32_t kFinderInfoOffset = 50;
constexpr uint32_t kFinderInfoSize = 32;
constexpr uint32_t kHeaderSize = kFinderInfoOffset + kFinderInfoSize;  // 82: written alone when no attributes
constexpr uint32_t kAttrHeaderOffset = 84;
constexpr char kAttrMagic[] = "ATTR";
constexpr uint32_t kAttrEntriesOffset = 120;

constexpr uint32_t kAttrAreaMax = 131072;  // header, entries and values together
constexpr uint32_t kAttrValueMax = 32768;  // one value
constexpr size_t kAttrNameMax = 127;       // bytes, without the terminating zero
constexpr size_t kAttrEntryFixedSize = 11;  // offset, length, flags, name length
constexpr uint8_t kAttrNameLengthMin = 2;   // one byte and the zero
constexpr uint8_t kAttrNameLengthMax = kAttrNameMax + 1;

// Bytes one attribute entry occupies, padding included.
uint32_t EntrySize(size_t name_length_with_zero);

// Builds an attribute file. Add every name first, then store the values.
class Writer {
public:
    // False, adding nothing, when the entry would pass the attribute area.
    bool AddAttribute(const std::string& name);
    size_t AttributeCount() const { return entries_.size(); }
    const std::string& AttributeName(size_t index) const { return entries_[index].name; }
    // Places the value after those stored so far. False when it would end
    // beyond the attribute area: the entry then keeps offset and length 0.
    bool StoreValue(size_t index, const std::string& value);
    // `info` must hold kFinderInfoSize bytes.
    void SetFinderInfo(const std::string& info) { finder_info_ = info; }
    void SetResourceForkLength(uint32_t length) { resource_fork_length_ = length; }

    uint32_t ResourceForkOffset() const;
    // The file's bytes up to the resource fork.
    std::string Serialize() const;

private:
    struct Entry {
        std::string name;
        uint32_t value_offset = 0;  // from the start of the values
        uint32_t length = 0;
        bool stored = false;
    };

    uint32_t DataStart() const { return kAttrEntriesOffset + entries_size_; }
    uint32_t DataEnd() const { return DataStart() + static_cast<uint32_t>(values_.size()); }
    bool HasAttributeData() const { return !entries_.empty(); }

    std::vector<Entry> entries_;
    uint32_t entries_size_ = 0;
    std::string values_;
    std::string finder_info_ = std::string(kFinderInfoSize, '\0');
    uint32_t resource_fork_length_ = 0;
};

struct Attribute {
    std::string name;
    uint32_t offset = 0;  // in the file
    uint32_t length = 0;
};

// What a validated attribute file holds. Every range lies within the file.
struct Image {
    std::string finder_info;  // kFinderInfoSize bytes
    std::vector<Attribute> attributes;
    uint64_t resource_fork_offset = 0;
    uint64_t resource_fork_length = 0;
};

// How much of the start of a file Parse needs: the largest area a Writer
// produces, so every file this side packs is accepted.
constexpr size_t kParseHeadMax = kAttrAreaMax;

// Validates the first bytes (`head`) of an attribute file of `file_size`
// bytes. Every offset and length is checked in 64-bit arithmetic. False with
// the reason in `why` for a malformed file.
bool Parse(std::string_view head, uint64_t file_size, Image& image, std::string& why);

}  // namespace appledouble
