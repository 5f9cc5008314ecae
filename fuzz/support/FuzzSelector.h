// Targets that cover several readers of one kind: the first input byte
// picks the reader, the rest is its input.
#pragma once

#include "FuzzTarget.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <typename Entry>
const Entry* FuzzPick(const std::vector<Entry>& table, const uint8_t*& data, size_t& size) {
    if (size == 0 || table.empty()) return nullptr;
    const Entry* entry = &table[data[0] % table.size()];
    ++data;
    --size;
    return entry;
}

// The input that picks entry |index| and then carries |bytes|.
inline std::string FuzzPicked(size_t index, const std::string& bytes) {
    return std::string(1, static_cast<char>(index)) + bytes;
}

// Near-valid forms of a valid input: cut short at a few places.
inline void AddTruncations(std::vector<FuzzSeed>& seeds, const std::string& name, const std::string& valid,
                           size_t keep_prefix) {
    const size_t cuts[] = {keep_prefix + 1, (valid.size() + keep_prefix) / 2, valid.size() - 1};
    for (size_t cut : cuts) {
        if (cut <= keep_prefix || cut >= valid.size()) continue;
        seeds.push_back({"bad-" + name + "-cut" + std::to_string(cut), valid.substr(0, cut), false});
    }
}
