// A fresh temporary folder per test, removed with everything in it.
#pragma once

#include <cstddef>
#include <string>

class TestDir {
public:
    TestDir();
    // Below `base` instead of $TMPDIR or /tmp.
    explicit TestDir(const std::string& base);
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file below the folder (parents must exist) and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& content);
// The entries directly in |folder|; 0 when it cannot be read.
size_t CountEntries(const std::string& folder);
