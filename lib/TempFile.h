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
    // Empty when this holder has no file, also after another holder of the
    // same file removed it.
    std::string getPath() const;
    // The mark belongs to the file: every holder of it sees it.
    TempFile& convert_permanent();
    // Deletes the file now; every holder of it then has no file.
    void remove();

private:
    // What the holders of one file share. owners 0: no file (never created
    // or removed); n: n holders share the file.
    struct Shared {
        int owners = 0;
        bool permanent = false;
    };

    bool hasFile() const { return shared_->owners > 0; }
    void share(const TempFile& other);
    void release();

    static std::string default_prefix;

    std::string prefix_;
    std::string path_;
    // Never null. Holders whose file was removed keep the emptied state, so
    // none of them touches freed memory.
    std::shared_ptr<Shared> shared_;
};
