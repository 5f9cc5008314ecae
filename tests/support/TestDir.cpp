/*
 * Creates and removes the per-test temporary folders and gives tests small whole-file read, write
 * and count helpers; problems are reported as non-fatal gtest failures instead of exceptions.
 */
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string DefaultBase() {
    // An unset TMPDIR and an empty one both fall back to /tmp.
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

}  // namespace

TestDir::TestDir() : TestDir(DefaultBase()) {}

TestDir::TestDir(const std::string& base) {
    std::string templ = base + "/synctest.XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the folder, so path_ gets the
    // unique name.
    if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed under " << base;
    path_ = templ;
}

TestDir::~TestDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TestDir::Write(const std::string& name, const std::string& content) const {
    std::string full = *this / name;
    WriteFileText(full, content);
    return full;
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

size_t CountEntries(const std::string& folder) {
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}
