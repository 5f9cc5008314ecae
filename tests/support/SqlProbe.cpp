/*
 * Opens a fresh read-write connection for every call, so each query sees only what was committed
 * by the time it runs and no lock is held between calls.
 */
#include "SqlProbe.h"

#include "SqliteHandle.h"

#include <gtest/gtest.h>

namespace {

constexpr int kProbeBusyTimeoutMs = 5000;

SqliteDb Open(const std::string& path) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
    }
    // The program under test may be writing the database right now.
    sqlite3_busy_timeout(raw, kProbeBusyTimeoutMs);
    return SqliteDb(raw);
}

}  // namespace

std::vector<std::vector<std::string>> SqlProbe::Rows(const std::string& sql) const {
    SqliteDb db = Open(path_);
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
        return rows;
    }
    SqliteStmt stmt(raw);
    // Steps until the result is anything other than a row; an error partway through just ends the
    // rows, with no test failure.
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt.get(), i);
            // sqlite3_column_text returns null for SQL NULL, which is shown as the text NULL;
            // SQLite converts every other value to text.
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    return rows;
}

std::string SqlProbe::Value(const std::string& sql) const {
    auto rows = Rows(sql);
    // An empty result gives "<no row>", so a query that finds nothing never indexes out of range.
    return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
}

int SqlProbe::Exec(const std::string& sql) const {
    SqliteDb db = Open(path_);
    // With no callback, any rows the statements produce are discarded and only the result code is
    // returned.
    return sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
}
