// Unsigned 64-bit values in SQLite columns.
//
// SQLite integers are signed: a NUMERIC value of 2^63 or more would become a
// REAL and lose its low bits. Such values are stored as an 8-byte big-endian
// BLOB instead. Every INTEGER sorts before every BLOB and BLOBs compare
// byte-wise, so comparisons and max() keep the unsigned order; values below
// 2^63 keep their plain integer form.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// The first value stored as a BLOB.
constexpr uint64_t kSqliteFirstBlobValue = uint64_t(1) << 63;
constexpr int kSqliteUInt64BlobBytes = 8;

// The value as an SQL literal: decimal digits, or X'...' for the BLOB form.
std::string SqlUInt64Literal(uint64_t value);
// Binds the value in its stored form; SQLite's code.
int BindUInt64(sqlite3_stmt* stmt, int index, uint64_t value);
// Reads either stored form, and also the forms other writers may have left:
// text (decimal), a REAL (cut to the range), NULL or a BLOB of another
// length (0).
uint64_t ColumnUInt64(sqlite3_stmt* stmt, int column);
