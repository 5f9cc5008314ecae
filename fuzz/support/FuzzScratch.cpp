/*
 * Keeps one scratch folder per process, created on first use and removed with everything in it at
 * exit. It also writes and reads whole files under that folder for targets that take their input
 * from files.
 */
#include "FuzzScratch.h"

#include "FdIo.h"
#include "FuzzTarget.h"
#include "UniqueFd.h"

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>

namespace {

class ScratchDir {
public:
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        // Uses TMPDIR when it is set and non-empty, else /tmp; mkdtemp fills in the six X's in
        // place.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/syncfuzz.XXXXXX";
        if (!mkdtemp(pattern.data())) FuzzFail("cannot create a scratch folder under %s", pattern.c_str());
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

const std::string& FuzzScratchDir() {
    static ScratchDir dir;
    return dir.path();
}

std::string FuzzScratchPath(const std::string& name) { return FuzzScratchDir() + "/" + name; }

void FuzzWriteFile(const std::string& path, const void* data, size_t size) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid() || !WriteAll(fd.get(), data, size)) FuzzFail("cannot write %s", path.c_str());
}

std::string FuzzReadFile(const std::string& path) {
    constexpr size_t kChunk = 65536;
    std::string content;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that cannot be opened reads as empty.
    if (!fd.valid()) return content;
    for (;;) {
        const size_t used = content.size();
        content.resize(used + kChunk);
        const ssize_t got = ReadFully(fd.get(), &content[used], kChunk);
        content.resize(used + (got > 0 ? static_cast<size_t>(got) : 0));
        // A short or failed read ends the file. For example, 100000 bytes take one full 65536-byte
        // chunk, then 34464 bytes, and the loop returns.
        if (got < static_cast<ssize_t>(kChunk)) return content;
    }
}
