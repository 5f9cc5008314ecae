/*
 * Stores unsigned 64-bit values in SQLite, whose integers are signed. Values below
 * kSqliteFirstBlobValue go in as integers and larger ones as a blob of kSqliteUInt64BlobBytes
 * bytes, most significant first. ColumnUInt64 reads either form back, and SqlUInt64Literal writes
 * the same two forms as SQL text.
 */
#include "SqliteUInt64.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr int kBitsPerByte = 8;
constexpr unsigned kByteMask = 0xff;
// Room for "X'" and 16 hex digits and "'", or 20 decimal digits.
constexpr size_t kLiteralBytes = 32;

// Fills from the last byte backwards, so bytes[0] holds the high byte and equal-length blobs
// compare in numeric order.
void EncodeBlob(uint64_t value, unsigned char (&bytes)[kSqliteUInt64BlobBytes]) {
    for (int i = kSqliteUInt64BlobBytes - 1; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(value & kByteMask);
        value >>= kBitsPerByte;
    }
}

uint64_t DecodeBlob(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < kSqliteUInt64BlobBytes; ++i) value = (value << kBitsPerByte) | bytes[i];
    return value;
}

}  // namespace

std::string SqlUInt64Literal(uint64_t value) {
    char text[kLiteralBytes];
    if (value < kSqliteFirstBlobValue) {
        snprintf(text, sizeof(text), "%" PRIu64, value);
    } else {
        // An SQL blob literal whose hex digits, most significant first, follow the order of
        // EncodeBlob's bytes.
        snprintf(text, sizeof(text), "X'%016" PRIX64 "'", value);
    }
    return text;
}

int BindUInt64(sqlite3_stmt* stmt, int index, uint64_t value) {
    if (value < kSqliteFirstBlobValue) return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
    unsigned char bytes[kSqliteUInt64BlobBytes];
    EncodeBlob(value, bytes);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since the local array ends on return.
    return sqlite3_bind_blob(stmt, index, bytes, kSqliteUInt64BlobBytes, SQLITE_TRANSIENT);
}

uint64_t ColumnUInt64(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            // A negative stored integer comes back as its two's-complement unsigned value.
            return static_cast<uint64_t>(sqlite3_column_int64(stmt, column));
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
            // A null blob or one of any other length reads as 0.
            if (bytes == nullptr || sqlite3_column_bytes(stmt, column) != kSqliteUInt64BlobBytes) return 0;
            return DecodeBlob(bytes);
        }
        case SQLITE_FLOAT: {
            const double value = sqlite3_column_double(stmt, column);
            // Negative values, zero and NaN all give 0; values of 2^64 and above saturate. For
            // example 3.7 gives 3 and 1e20 gives UINT64_MAX.
            if (!(value > 0)) return 0;
            return value >= kTwoPow64 ? UINT64_MAX : static_cast<uint64_t>(value);
        }
        case SQLITE_TEXT: {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            // Parsed as decimal; a NULL column falls through to the default and reads as 0.
            return text != nullptr ? strtoull(text, nullptr, 10) : 0;
        }
        default:
            return 0;
    }
}
