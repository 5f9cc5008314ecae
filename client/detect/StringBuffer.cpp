#include "StringBuffer.h"

#include <new>

int StringBuffer::Compare(std::string_view name, String stored) {
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(name[i]);
        const unsigned char b = static_cast<unsigned char>(stored[i]);
        if (b == 0) return 1;  // stored is a leading part of name
        if (a != b) return a < b ? -1 : 1;
    }
    return stored[name.size()] == 0 ? 0 : -1;
}

StringBuffer::StringBuffer() { AddChunk(kFirstChunkBytes); }

size_t StringBuffer::BytesAllocated() const {
    size_t total = 0;
    for (int i = 0; i < chunks_in_use_; ++i) total += chunks_[i].capacity;
    return total;
}

size_t StringBuffer::BytesUsed() const {
    size_t total = 0;
    for (int i = 0; i < chunks_in_use_; ++i) total += chunks_[i].used;
    return total;
}

bool StringBuffer::AddChunk(size_t bytes) {
    if (chunks_in_use_ >= kMaxChunks) return false;
    Chunk& chunk = chunks_[chunks_in_use_];
    chunk.memory.reset(new (std::nothrow) char[bytes]);
    if (!chunk.memory) return false;
    chunk.capacity = bytes;
    chunk.used = 0;
    ++chunks_in_use_;
    return true;
}

// The first chunk in table order with room; otherwise a new chunk that at
// least doubles, so the number of chunks stays small for any list size.
char* StringBuffer::Reserve(size_t bytes) {
    for (int i = 0; i < chunks_in_use_; ++i) {
        Chunk& chunk = chunks_[i];
        if (chunk.capacity - chunk.used >= bytes) {
            char* at = chunk.memory.get() + chunk.used;
            chunk.used += bytes;
            return at;
        }
    }
    const size_t previous = chunks_in_use_ > 0 ? chunks_[chunks_in_use_ - 1].capacity : 0;
    const size_t capacity = previous < bytes ? 2 * bytes : 2 * previous;
    if (!AddChunk(capacity)) return nullptr;
    Chunk& chunk = chunks_[chunks_in_use_ - 1];
    chunk.used = bytes;
    return chunk.memory.get();
}

StringBuffer::String StringBuffer::Intern(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return nullptr;
    auto position = names_.lower_bound(name);
    if (position != names_.end() && Compare(name, *position) == 0) return *position;

    char* stored = Reserve(name.size() + 1);
    if (stored == nullptr) return nullptr;
    std::memcpy(stored, name.data(), name.size());
    stored[name.size()] = '\0';
    try {
        names_.insert(position, stored);
    } catch (const std::bad_alloc&) {
        return nullptr;  // the bytes stay reserved but unreachable
    }
    return stored;
}
