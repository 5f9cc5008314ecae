/*
 * Wraps librsync for whole-file work: MD4 digests of files or streams, signatures of a basis file,
 * deltas against a loaded signature, and patches bounded by a declared output size. Output files
 * are opened through OpenForRewrite and closed by CloseOutput, which reports flush or close
 * failures. RSSignStream builds a signature in pieces: it gathers input in a fixed buffer and
 * drives the librsync job by hand each time the buffer fills. Finish must then run once to pass
 * end of input and close the file. InitTrace routes librsync's messages into the log, once per
 * process.
 */
#include "RSApi.h"

#include "DiskFaults.h"
#include "DiskFull.h"
#include "FdIo.h"
#include "Logger.h"

#include <librsync.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#define LOG_COMPONENT "worker_debug"
#define LOG_UNIT "rsapi"

namespace {

constexpr size_t kMD4ChunkSize = 64 * 1024;
constexpr size_t kPatchInputSize = 256 * 1024;
constexpr size_t kPatchOutputSize = 256 * 1024;
// Input gathered before the signature job runs over it: the job's own
// per-call costs vanish beside a run over many blocks.
constexpr size_t kSignInputSize = 256 * 1024;
constexpr size_t kSignOutputSize = 64 * 1024;

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct SignatureFreer {
    void operator()(rs_signature_t* signature) const { rs_free_sumset(signature); }
};
struct JobFreer {
    void operator()(rs_job_t* job) const { rs_job_free(job); }
};

FilePtr OpenFile(const std::string& path, const char* mode) { return FilePtr(fopen(path.c_str(), mode)); }

// An output file, as fopen(path, "wb") opens it.
FilePtr OpenOutput(const std::string& path) {
    // The creation mode fopen uses.
    constexpr mode_t kCreateMode = 0666;
    const int fd = OpenForRewrite(path, kCreateMode);
    if (fd < 0) return FilePtr();
    FILE* file = fdopen(fd, "wb");
    // No FILE owns the descriptor yet, so a failed fdopen closes it here.
    if (!file) close(fd);
    return FilePtr(file);
}

// Closes an output file and reports whether everything reached it.
bool CloseOutput(FilePtr& file) {
    // errno is saved across fclose, so the caller sees the flush error rather than one from
    // closing.
    if (!DiskMayFlush(fileno(file.get()))) {
        const int error = errno;
        fclose(file.release());
        errno = error;
        return false;
    }
    if (fclose(file.release()) == 0) return true;
    // A close failure can be a delayed write error; its errno goes to DiskFull::Note.
    DiskFull::Note(errno);
    return false;
}

// librsync reports its errors through our log instead of standard error.
void TraceToLog(rs_loglevel level, const char* message) {
    // Levels follow syslog order, so this covers errors and anything more severe.
    if (level <= RS_LOG_ERR) {
        LOG_ERROR("%s\n", message);
    } else {
        LOG_DEBUG("%s\n", message);
    }
}

void InitTrace() {
    static std::once_flag once;
    // call_once keeps the process-wide trace settings from being applied twice when several
    // threads start jobs at once.
    std::call_once(once, [] {
        rs_trace_to(TraceToLog);
        rs_trace_set_level(RS_LOG_WARNING);
    });
}

// Moves the unread input to the front of |buffer| and tops it up.
bool FillInput(FILE* delta, std::vector<char>& buffer, rs_buffers_t& buffers) {
    // After end of file nothing more is read, and the job works through what is left.
    if (buffers.eof_in) return true;
    // Bytes the job left unread are moved to the front so that the rest of the buffer is free.
    // With 100 bytes left in a 256 KiB buffer, those 100 move down and up to 262044 new bytes are
    // read after them.
    if (buffers.avail_in > 0 && buffers.next_in != buffer.data())
        memmove(buffer.data(), buffers.next_in, buffers.avail_in);
    buffers.next_in = buffer.data();
    const size_t room = buffer.size() - buffers.avail_in;
    const size_t count = fread(buffer.data() + buffers.avail_in, 1, room, delta);
    buffers.avail_in += count;
    // A short read means end of file, unless the stream flagged an error.
    if (count < room) {
        if (ferror(delta)) return false;
        buffers.eof_in = 1;
    }
    return true;
}

// Drives the patch job, writing its output and stopping at |max_output|.
bool RunPatch(rs_job_t* job, FILE* delta, FILE* output, uint64_t max_output) {
    std::vector<char> input(kPatchInputSize);
    std::vector<char> produced(kPatchOutputSize);
    rs_buffers_t buffers;
    memset(&buffers, 0, sizeof(buffers));
    buffers.next_in = input.data();
    uint64_t written = 0;
    for (;;) {
        if (!FillInput(delta, input, buffers)) return false;
        buffers.next_out = produced.data();
        buffers.avail_out = produced.size();
        const rs_result result = rs_job_iter(job, &buffers);
        // RS_BLOCKED means the job needs more input or output room; any other result except
        // RS_DONE is a failure.
        if (result != RS_DONE && result != RS_BLOCKED) return false;
        const size_t count = produced.size() - buffers.avail_out;
        // The check uses the remaining room, so written + count cannot overflow. With max_output
        // 1000 and 900 written, at most 100 more bytes are accepted.
        if (count > max_output - written) {
            LOG_ERROR("RSPatchFile: output passes the declared %" PRIu64 " bytes\n", max_output);
            return false;
        }
        if (count > 0 && fwrite(produced.data(), 1, count, output) != count) {
            DiskFull::Note(errno);
            return false;
        }
        written += count;
        if (result == RS_DONE) return true;
    }
}

}  // namespace

// state_ is raw storage used as librsync's MD4 state; the begin call must run before any Update.
RSMD4Stream::RSMD4Stream() { rs_mdfour_begin(reinterpret_cast<rs_mdfour_t*>(state_)); }

void RSMD4Stream::Update(const void* data, size_t n) {
    if (n > 0) rs_mdfour_update(reinterpret_cast<rs_mdfour_t*>(state_), data, n);
}

MD4Digest RSMD4Stream::Finish() {
    MD4Digest digest;
    rs_mdfour_result(reinterpret_cast<rs_mdfour_t*>(state_), digest.data());
    return digest;
}

int RSCalcMD4(const std::string& path, MD4Digest& digest) {
    FilePtr file = OpenFile(path, "rb");
    if (!file) return -1;
    RSMD4Stream stream;
    std::vector<char> chunk(kMD4ChunkSize);
    for (;;) {
        // The loop ends on the first short read. A read error there fails the whole digest instead
        // of returning one for partial data.
        const size_t count = fread(chunk.data(), 1, chunk.size(), file.get());
        stream.Update(chunk.data(), count);
        if (count < chunk.size()) {
            if (ferror(file.get())) return -1;
            break;
        }
    }
    digest = stream.Finish();
    return 0;
}

int RSCalcSign(const std::string& basis, const std::string& signature) {
    InitTrace();
    FilePtr in = OpenFile(basis, "rb");
    if (!in) return -1;
    FilePtr out = OpenOutput(signature);
    if (!out) return -1;
    const rs_result result =
        rs_sig_file(in.get(), out.get(), kRSBlockLength, kRSStrongLength, RS_MD4_SIG_MAGIC, nullptr);
    // The output is closed even when signing failed; it counts as success only if both steps
    // succeed.
    const bool closed = CloseOutput(out);
    return result == RS_DONE && closed ? 0 : -1;
}

int RSCalcDelta(const std::string& signature, const std::string& new_file, const std::string& delta) {
    InitTrace();
    FilePtr sig = OpenFile(signature, "rb");
    if (!sig) return -1;
    FilePtr in = OpenFile(new_file, "rb");
    if (!in) return -1;
    FilePtr out = OpenOutput(delta);
    if (!out) return -1;

    rs_signature_t* loaded = nullptr;
    if (rs_loadsig_file(sig.get(), &loaded, nullptr) != RS_DONE) {
        // A failed load may still have allocated a partial sumset, which is freed here.
        if (loaded) rs_free_sumset(loaded);
        return -1;
    }
    std::unique_ptr<rs_signature_t, SignatureFreer> sumset(loaded);
    // The hash table must be built before rs_delta_file can look blocks up.
    if (rs_build_hash_table(sumset.get()) != RS_DONE) return -1;
    const rs_result result = rs_delta_file(sumset.get(), in.get(), out.get(), nullptr);
    const bool closed = CloseOutput(out);
    return result == RS_DONE && closed ? 0 : -1;
}

int RSPatchFile(const std::string& basis, const std::string& delta, const std::string& output,
                uint64_t max_output) {
    InitTrace();
    FilePtr base = OpenFile(basis, "rb");
    if (!base) return -1;
    FilePtr in = OpenFile(delta, "rb");
    if (!in) return -1;
    FilePtr out = OpenOutput(output);
    if (!out) return -1;

    // rs_file_copy_cb reads basis blocks from base by offset, so the basis must be a file that can
    // be sought.
    std::unique_ptr<rs_job_t, JobFreer> job(rs_patch_begin(rs_file_copy_cb, base.get()));
    if (!job) return -1;
    const bool patched = RunPatch(job.get(), in.get(), out.get(), max_output);
    const bool closed = CloseOutput(out);
    return patched && closed ? 0 : -1;
}

struct RSSignStream::Job {
    FilePtr out;
    std::unique_ptr<rs_job_t, JobFreer> job;
    // Left uninitialised: a small file touches only the pages it fills.
    std::unique_ptr<char[]> input{new char[kSignInputSize]};
    size_t used = 0;
    std::unique_ptr<char[]> output{new char[kSignOutputSize]};
    bool failed = false;
};

// A failure to open the file or start the job is kept in failed. Update then returns false, and
// Finish returns -1.
RSSignStream::RSSignStream(const std::string& signature) : job_(new Job) {
    InitTrace();
    job_->out = OpenFile(signature, "wb");
    job_->job.reset(rs_sig_begin(kRSBlockLength, kRSStrongLength, RS_MD4_SIG_MAGIC));
    job_->failed = !job_->out || !job_->job;
}

RSSignStream::~RSSignStream() = default;

bool RSSignStream::Update(const void* data, size_t n) {
    const char* bytes = static_cast<const char*>(data);
    while (n > 0 && !job_->failed) {
        // Copies into the free part of the input buffer and drives the job each time it fills.
        // With 200 KiB used and 100 KiB passed in, 56 KiB is copied, the job runs, and the
        // remaining 44 KiB starts the next round.
        const size_t count = std::min(n, kSignInputSize - job_->used);
        memcpy(job_->input.get() + job_->used, bytes, count);
        job_->used += count;
        bytes += count;
        n -= count;
        if (job_->used == kSignInputSize && !Drive(false)) job_->failed = true;
    }
    return !job_->failed;
}

int RSSignStream::Finish() {
    // The final Drive passes end of input, so the last partial block gets its checksum.
    if (!job_->failed && !Drive(true)) job_->failed = true;
    const bool closed = job_->out && CloseOutput(job_->out);
    return !job_->failed && closed ? 0 : -1;
}

bool RSSignStream::Drive(bool eof) {
    Job& job = *job_;
    rs_buffers_t buffers;
    memset(&buffers, 0, sizeof(buffers));
    buffers.next_in = job.input.get();
    buffers.avail_in = job.used;
    buffers.eof_in = eof ? 1 : 0;
    for (;;) {
        // Kept to tell whether this pass took any input.
        const size_t unread = buffers.avail_in;
        buffers.next_out = job.output.get();
        buffers.avail_out = kSignOutputSize;
        const rs_result result = rs_job_iter(job.job.get(), &buffers);
        if (result != RS_DONE && result != RS_BLOCKED) return false;
        const size_t count = kSignOutputSize - buffers.avail_out;
        if (count > 0 && fwrite(job.output.get(), 1, count, job.out.get()) != count) {
            DiskFull::Note(errno);
            return false;
        }
        if (result == RS_DONE) break;
        const bool moved = count > 0 || buffers.avail_in < unread;
        // Blocked with room left for output: it waits for more input.
        if (!eof && count < kSignOutputSize) break;
        // At end of input, a pass that neither took input nor produced output would repeat
        // forever, so it fails instead.
        if (eof && !moved) return false;
    }
    // A part block the job did not take yet goes first next time.
    if (buffers.avail_in > 0) memmove(job.input.get(), buffers.next_in, buffers.avail_in);
    // used becomes the count of carried bytes, so the next Update appends after them.
    job.used = buffers.avail_in;
    return true;
}

// Each byte becomes two lowercase hex digits, high nibble first: 0x3a gives "3a".
std::string MD4ToHex(const MD4Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}
