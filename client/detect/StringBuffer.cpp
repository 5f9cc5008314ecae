#include "StringBuffer.h"

#include <functional>
#include <limits>
#include <new>

namespace {

constexpr size_t kFirstSlotCount = 256;  // a power of two
// The index grows when it would be fuller than 4/5: probes stay within a
// cache line or two (slots compare hashes before names) while each name
// costs 10-20 bytes of index.
constexpr size_t kMaxLoadNumerator = 4;
constexpr size_t kMaxLoadDenominator = 5;
// Positions are 32-bit; the end of the last chunk must be one too.
constexpr uint64_t kMaxPoolBytes = std::numeric_limits<uint32_t>::max();

}  // namespace

int StringBuffer::Compare(std::string_view name, String stored) {
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(name[i]);
        const unsigned char b = static_cast<unsigned char>(stored[i]);
        if (b == 0) return 1;  // stored is a leading part of name
        if (a != b) return a < b ? -1 : 1;
    }
    return stored[name.size()] == 0 ? 0 : -1;
}

StringBuffer::StringBuffer() {
    AddChunk(kFirstChunkBytes);
    slots_.reset(new (std::nothrow) Slot[kFirstSlotCount]());
    if (slots_) slot_count_ = kFirstSlotCount;
}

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
    const uint64_t base = BytesAllocated();
    if (base + bytes > kMaxPoolBytes) return false;
    Chunk& chunk = chunks_[chunks_in_use_];
    chunk.memory.reset(new (std::nothrow) char[bytes]);
    if (!chunk.memory) return false;
    chunk.capacity = bytes;
    chunk.used = 0;
    chunk.base = static_cast<uint32_t>(base);
    ++chunks_in_use_;
    return true;
}

StringBuffer::String StringBuffer::At(uint32_t position) const {
    int i = chunks_in_use_ - 1;
    while (i > 0 && chunks_[i].base > position) --i;
    return chunks_[i].memory.get() + (position - chunks_[i].base);
}

// The first chunk in table order with room; otherwise a new chunk that at
// least doubles, so the number of chunks stays small for any list size.
char* StringBuffer::Reserve(size_t bytes, uint32_t& position) {
    for (int i = 0; i < chunks_in_use_; ++i) {
        Chunk& chunk = chunks_[i];
        if (chunk.capacity - chunk.used >= bytes) {
            char* at = chunk.memory.get() + chunk.used;
            position = chunk.base + static_cast<uint32_t>(chunk.used);
            chunk.used += bytes;
            return at;
        }
    }
    const size_t previous = chunks_in_use_ > 0 ? chunks_[chunks_in_use_ - 1].capacity : 0;
    const size_t capacity = previous < bytes ? 2 * bytes : 2 * previous;
    if (!AddChunk(capacity)) return nullptr;
    Chunk& chunk = chunks_[chunks_in_use_ - 1];
    chunk.used = bytes;
    position = chunk.base;
    return chunk.memory.get();
}

uint32_t StringBuffer::Hash(std::string_view name) {
    const size_t full = std::hash<std::string_view>()(name);
    return static_cast<uint32_t>(full ^ (full >> 32));
}

size_t StringBuffer::Probe(std::string_view name, uint32_t hash) const {
    const size_t mask = slot_count_ - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const Slot& candidate = slots_[slot];
        if (candidate.position == 0) return slot;
        if (candidate.hash != hash) continue;
        // strncmp stops at the stored name's end, which may be a chunk's end.
        const String stored = At(candidate.position - 1);
        if (std::strncmp(stored, name.data(), name.size()) == 0 && stored[name.size()] == '\0') return slot;
    }
}

bool StringBuffer::GrowIndex() {
    const size_t new_count = 2 * slot_count_;
    std::unique_ptr<Slot[]> old(new (std::nothrow) Slot[new_count]());
    if (!old) return false;
    old.swap(slots_);
    const size_t old_count = slot_count_;
    slot_count_ = new_count;
    const size_t mask = slot_count_ - 1;
    for (size_t i = 0; i < old_count; ++i) {
        if (old[i].position == 0) continue;
        size_t slot = old[i].hash & mask;
        while (slots_[slot].position != 0) slot = (slot + 1) & mask;
        slots_[slot] = old[i];
    }
    return true;
}

StringBuffer::String StringBuffer::Intern(std::string_view name) {
    if (slot_count_ == 0 || name.find('\0') != std::string_view::npos) return nullptr;
    const uint32_t hash = Hash(name);
    size_t slot = Probe(name, hash);
    if (slots_[slot].position != 0) return At(slots_[slot].position - 1);

    if ((count_ + 1) * kMaxLoadDenominator > slot_count_ * kMaxLoadNumerator) {
        if (!GrowIndex()) return nullptr;
        slot = Probe(name, hash);
    }
    uint32_t position = 0;
    char* stored = Reserve(name.size() + 1, position);
    if (stored == nullptr) return nullptr;
    std::memcpy(stored, name.data(), name.size());
    stored[name.size()] = '\0';
    slots_[slot] = Slot{hash, position + 1};
    ++count_;
    return stored;
}
