// Whole-file checksum, signature, delta and patch over librsync. The
// server reads our signatures and deltas and sends deltas in the same
// format, so the signature format is fixed: MD4 strong sums with the
// classic rolling checksum, 2048-byte blocks, 8-byte strong sums. Each call
// returns 0 or -1 and closes every file it opened; a failed call may leave
// a partial output file, which callers discard.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

constexpr size_t kRSBlockLength = 2048;
constexpr size_t kRSStrongLength = 8;
constexpr size_t kMD4DigestLength = 16;

using MD4Digest = std::array<unsigned char, kMD4DigestLength>;

int RSCalcMD4(const std::string& path, MD4Digest& digest);
int RSCalcSign(const std::string& basis, const std::string& signature);
int RSCalcDelta(const std::string& signature, const std::string& new_file, const std::string& delta);
// Writes |basis| patched with |delta| into |output|. A delta that would
// produce more than |max_output| bytes (the size its sender declared) is
// refused with -1 once that much has been written.
int RSPatchFile(const std::string& basis, const std::string& delta, const std::string& output,
                uint64_t max_output);

// An MD4 digest taken piece by piece, for data that passes by only once
// (a file as it is received).
class RSMD4Stream {
public:
    RSMD4Stream();
    void Update(const void* data, size_t n);
    // The digest of everything so far; the stream is finished after it.
    MD4Digest Finish();

private:
    // librsync keeps its accumulator struct private (about 100 bytes in
    // 2.x); room for it is reserved here.
    static constexpr size_t kStateSize = 512;
    alignas(16) unsigned char state_[kStateSize];
};

// A signature (the format of RSCalcSign) written piece by piece, for data
// that passes by only once. The file is created or truncated at once.
class RSSignStream {
public:
    explicit RSSignStream(const std::string& signature);
    ~RSSignStream();
    RSSignStream(const RSSignStream&) = delete;
    RSSignStream& operator=(const RSSignStream&) = delete;
    // false once the signature cannot be written; later data is ignored.
    bool Update(const void* data, size_t n);
    // Signs the rest and closes the file: 0 or -1. The stream is finished
    // after it.
    int Finish();

private:
    // Runs the job over the gathered input; |eof| when no more follows.
    bool Drive(bool eof);

    struct Job;
    std::unique_ptr<Job> job_;
};

// The digest as 32 lowercase hexadecimal digits.
std::string MD4ToHex(const MD4Digest& digest);
