// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Encoders stop after this many 3-byte groups (the peer's buffer size).
constexpr size_t kBase64MaxGroups = 767;

// Base64 of `length` bytes; nullopt for null data.
std::optional<std::string> SzBase64EncBuffer(const void* data, size_t length);
// As SzBase64EncBuffer, but the data ends at its first zero byte.
std::optional<std::string> SzBase64EncOneLine(const void* data, size_t length);
// Strict decoding: no white space, padding required. `output_length` holds
// the buffer size on entry and the number of bytes decoded on return (also
// on failure).
bool EncBase64Dec(const char* text, size_t n, unsigned char* output, size_t& output_length);
