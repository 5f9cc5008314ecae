// An interning pool of zero-terminated names, shared by the file lists of one
// rescan comparison. Each distinct name is stored once, in large chunks, so a
// list of many entries costs one pointer per name reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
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

    size_t Count() const { return names_.size(); }
    int ChunksInUse() const { return chunks_in_use_; }
    size_t BytesAllocated() const;
    size_t BytesUsed() const;
    size_t ChunkCapacity(int index) const { return chunks_[index].capacity; }

private:
    struct Chunk {
        size_t capacity = 0;
        size_t used = 0;
        std::unique_ptr<char[]> memory;
    };

    char* Reserve(size_t bytes);
    bool AddChunk(size_t bytes);

    std::set<String, Less> names_;
    Chunk chunks_[kMaxChunks];
    int chunks_in_use_ = 0;
};
