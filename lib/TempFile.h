// A holder of one temporary file, shared by copies of the holder; the last
// holder deletes it unless it was made permanent.
#pragma once

#include <memory>
#include <string>

class TempFile {
public:
    static int initialize(const std::string& prefix);

    explicit TempFile(const std::string& prefix = std::string());
    TempFile(const TempFile& other);
    TempFile& operator=(const TempFile& other);
    ~TempFile();

    // Creates the file once; -1 on failure or if this holder has a file.
    int create();
    std::string getPath() const { return path_; }
    TempFile& convert_permanent();
    void remove();

private:
    void release();

    static std::string default_prefix;

    std::string prefix_;
    std::string path_;
    std::shared_ptr<int> owners_;  // 0: no file; n: n holders share it
    bool permanent_ = false;
};
