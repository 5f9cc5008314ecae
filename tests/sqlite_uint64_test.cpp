/*
 * Tests the helpers that keep unsigned 64-bit values in SQLite, whose integers are signed:
 * BindUInt64 and SqlUInt64Literal write a value, and ColumnUInt64 reads it back. Values below 2^63
 * are stored as integers and larger ones as eight-byte big-endian blobs. The tests check that
 * every bit survives, that ORDER BY and comparisons follow unsigned order, and how text, reals,
 * NULL and other blobs that another writer left behind are read.
 */
#include "SqliteHandle.h"
#include "SqliteUInt64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kTopBit = uint64_t(1) << 63;
constexpr uint64_t kAllOnes = UINT64_MAX;

class SqliteUInt64Test : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        db_.reset(raw);
        // NUMERIC affinity turns numeric-looking text into a number, so typeof shows the form a
        // written value really takes.
        ASSERT_EQ(sqlite3_exec(db_.get(), "CREATE TABLE t (v NUMERIC);", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    SqliteStmt Prepare(const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sql;
        return SqliteStmt(raw);
    }
    // The value of a one-column query, as ColumnUInt64 reads it.
    uint64_t Read(const std::string& sql) {
        SqliteStmt stmt = Prepare(sql);
        EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW) << sql;
        // Reads column 0 of the first row; if the step yields no row, the EXPECT reports it and
        // ColumnUInt64 is still called.
        return ColumnUInt64(stmt.get(), 0);
    }
    void Insert(uint64_t value) {
        SqliteStmt stmt = Prepare("INSERT INTO t VALUES (?1);");
        ASSERT_EQ(BindUInt64(stmt.get(), 1, value), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE);
    }

    SqliteDb db_;
};

// Each value through a NUMERIC column, bound and as a literal, with the
// form it is stored in.
TEST_F(SqliteUInt64Test, ValuesKeepEveryBitInTheirForm) {
    const struct {
        uint64_t value;
        const char* literal;
        const char* type;
    } cases[] = {
        {0, "0", "integer"},
        {1, "1", "integer"},
        {kTopBit - 1, "9223372036854775807", "integer"},
        {kTopBit, "X'8000000000000000'", "blob"},
        {kTopBit + 1, "X'8000000000000001'", "blob"},
        {kAllOnes - 1, "X'FFFFFFFFFFFFFFFE'", "blob"},
        {kAllOnes, "X'FFFFFFFFFFFFFFFF'", "blob"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sqlite3_exec(db_.get(), "DELETE FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
        Insert(c.value);
        EXPECT_EQ(Read("SELECT v FROM t"), c.value);
        SqliteStmt type = Prepare("SELECT typeof(v) FROM t");
        ASSERT_EQ(sqlite3_step(type.get()), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(type.get(), 0)), c.type) << c.value;

        // Each literal has the same form as the stored value, so WHERE v = literal finds the row
        // both for integers and for blobs.
        EXPECT_EQ(SqlUInt64Literal(c.value), c.literal);
        EXPECT_EQ(Read("SELECT v FROM t WHERE v = " + SqlUInt64Literal(c.value)), c.value);
    }
}

TEST_F(SqliteUInt64Test, StoredValuesSortAndCompareUnsigned) {
    // Mixes integers and blobs: SQLite sorts every integer before every blob and compares blobs
    // bytewise, and with big-endian blobs all at or above 2^63 the result is unsigned order.
    const std::vector<uint64_t> values = {kAllOnes, 5, kTopBit, 0, kTopBit - 1, kTopBit + 256, 255, kAllOnes - 1};
    for (uint64_t value : values) Insert(value);
    std::vector<uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());

    std::vector<uint64_t> read;
    SqliteStmt stmt = Prepare("SELECT v FROM t ORDER BY v");
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) read.push_back(ColumnUInt64(stmt.get(), 0));
    EXPECT_EQ(read, sorted);
    EXPECT_EQ(Read("SELECT max(v) FROM t"), kAllOnes);
    // Five values are at most 2^63: 0, 5, 255, 2^63 - 1 and 2^63 itself, which matches as a blob.
    EXPECT_EQ(Read("SELECT count(*) FROM t WHERE v <= " + SqlUInt64Literal(kTopBit)), 5u);
}

// What another writer may have left in a column.
TEST_F(SqliteUInt64Test, OtherStoredFormsAreRead) {
    const struct {
        const char* expression;
        uint64_t expected;
    } cases[] = {
        {"'4711'", 4711},
        {"'18446744073709551615'", kAllOnes},
        {"NULL", 0},
        {"1.5e19", 15000000000000000000ull},
        {"1e30", kAllOnes},
        {"-5.0", 0},
        {"X'0102'", 0},                  // not eight bytes
        {"X'000000000000002A'", 42},     // eight bytes below 2^63
    };
    // Text is read as its number and reals are clamped into range, so 1e30 gives the maximum and
    // -5.0 gives 0; NULL and blobs of any length other than eight read as 0.
    for (const auto& c : cases) EXPECT_EQ(Read(std::string("SELECT ") + c.expression), c.expected) << c.expression;
}

}  // namespace
