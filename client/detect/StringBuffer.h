// An interning pool of zero-terminated names, shared by the file lists of one
// rescan comparison. Each distinct name is stored once, in large chunks, so a
// list of many entries costs one pointer per name reference.
//
// A rescan interns every name of the watch folder, so the index of stored
// names is an open-addressing hash table of 8-byte slots (a hash and the
// name's position in the pool): the names' order is never asked of the pool
// (the lists order their own entries), and a tree node per name would cost
// more than the name itself. Positions are 32-bit, so the chunks together
// hold at most 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

class StringBuffer {
public:
    // A stored name: a pointer to zero-terminated bytes owned by the buffer.
    using String = const char*;

    static constexpr int kMaxChunks = 32;
    static constexpr size_t kFirstChunkBytes = 512;

    // Byte-wise order (as strcmp), also usable with a not yet stored name.
    struct Less {
        using is_transparent = void;
        bool operator()(String a, String b) const { return std::strcmp(a, b) < 0; }
        bool operator()(std::string_view a, String b) const { return Compare(a, b) < 0; }
        bool operator()(String a, std::string_view b) const { return Compare(b, a) > 0; }
    };

    // <0, 0, >0 as `name` sorts before, equal to or after `stored`.
    static int Compare(std::string_view name, String stored);

    StringBuffer();
    StringBuffer(const StringBuffer&) = delete;
    StringBuffer& operator=(const StringBuffer&) = delete;

    // The stored copy of `name`; nullptr when it cannot be stored (all chunks
    // full, out of memory, or a NUL byte inside the name).
    String Intern(std::string_view name);

    size_t Count() const { return count_; }
    int ChunksInUse() const { return chunks_in_use_; }
    size_t BytesAllocated() const;
    size_t BytesUsed() const;
    size_t ChunkCapacity(int index) const { return chunks_[index].capacity; }
    // Bytes of the index of stored names.
    size_t IndexBytes() const { return slot_count_ * sizeof(Slot); }

private:
    struct Chunk {
        size_t capacity = 0;
        size_t used = 0;
        uint32_t base = 0;  // position of the first byte: the capacities before it
        std::unique_ptr<char[]> memory;
    };
    struct Slot {
        uint32_t hash;
        uint32_t position;  // position + 1 of the name; 0 marks an empty slot
    };

    // The name at a position and the chunk holding it.
    String At(uint32_t position) const;
    char* Reserve(size_t bytes, uint32_t& position);
    bool AddChunk(size_t bytes);

    static uint32_t Hash(std::string_view name);
    // The slot holding `name`, or the empty slot where it would go.
    size_t Probe(std::string_view name, uint32_t hash) const;
    bool GrowIndex();

    std::unique_ptr<Slot[]> slots_;
    size_t slot_count_ = 0;  // a power of two
    size_t count_ = 0;
    Chunk chunks_[kMaxChunks];
    int chunks_in_use_ = 0;
};
