// A second, independent connection to a database under test: sees only what
// the code under test has committed.
#pragma once

#include <string>
#include <vector>

class SqlProbe {
public:
    explicit SqlProbe(const std::string& db_path) : path_(db_path) {}

    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const;
    // The first column of the first row, or "<no row>".
    std::string Value(const std::string& sql) const;
    // The SQLite result code of running the statements.
    int Exec(const std::string& sql) const;

private:
    std::string path_;
};
