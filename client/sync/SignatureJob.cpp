/*
 * Signs a file by reading it in chunks with DiskPread and feeding them to an RSSignStream that
 * writes the signature file. Start opens both and runs Run inline for files under 4 MiB; larger
 * files run on a thread of their own. Wait joins that thread and then reads result_, finished_ and
 * disk_full_, which Run writes before it ends.
 */
#include "SignatureJob.h"

#include "DiskFaults.h"
#include "DiskFull.h"
#include "FdIo.h"
#include "RSApi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Bytes read at a time; a stop request is seen between two reads.
constexpr size_t kReadChunk = 1 << 20;
// Smaller files are signed at once on the caller's thread: a thread of
// their own would cost more than it saves.
constexpr off_t kThreadedSize = 4 << 20;

}  // namespace

SignatureJob::~SignatureJob() {
    // The loop stops between reads, so destruction does not wait for the rest of the file.
    stop_ = true;
    if (worker_.joinable()) worker_.join();
}

bool SignatureJob::Start(const std::string& file, TempFile& signature) {
    if (Started()) return false;
    source_.reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (!source_.valid() || fstat(source_.get(), &info) != 0 || signature.create() != 0) return false;
    started_ = true;
    const size_t chunk = ChunkFor(info.st_size, kReadChunk);
    if (info.st_size < kThreadedSize) {
        Run(signature.getPath(), chunk);
    } else {
        worker_ = std::thread(&SignatureJob::Run, this, signature.getPath(), chunk);
    }
    return true;
}

int SignatureJob::Wait() {
    if (worker_.joinable()) worker_.join();
    if (disk_full_) DiskFull::Note(ENOSPC);
    return finished_ ? result_ : -1;
}

void SignatureJob::Run(const std::string& signature_path, size_t chunk) {
    RSSignStream stream(signature_path);
    std::vector<uint8_t> buffer(chunk);
    bool read_all = false;
    for (off_t offset = 0; !stop_;) {
        const ssize_t count = DiskPread(source_.get(), buffer.data(), buffer.size(), offset);
        // A read cut short by a signal is tried again at the same offset.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        if (count == 0) {
            read_all = true;
            break;
        }
        if (!stream.Update(buffer.data(), static_cast<size_t>(count))) break;
        offset += count;
    }
    const int finished = stream.Finish();
    // Complete only when end of file was reached and Finish succeeded; a stop, a read error or a
    // failed Update gives -1 whatever Finish returns.
    result_ = read_all && finished == 0 ? 0 : -1;
    disk_full_ = result_ != 0 && DiskFull::Seen();
    finished_ = true;
}
