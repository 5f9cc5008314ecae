// The signature of a file nobody writes any more (an upload's private
// copy), made on a thread of its own while the caller goes on: the upload
// is checked and sent meanwhile, and the signature is waited for only when
// the record that keeps it is written.
#pragma once

#include "TempFile.h"
#include "UniqueFd.h"

#include <atomic>
#include <string>
#include <thread>

class SignatureJob {
public:
    SignatureJob() = default;
    // Stops a job still running and waits for its thread.
    ~SignatureJob();
    SignatureJob(const SignatureJob&) = delete;
    SignatureJob& operator=(const SignatureJob&) = delete;

    // Starts signing the file at |file| into |signature|, which is created
    // here: false when either cannot be opened (nothing runs then). A
    // small file is signed before this returns.
    bool Start(const std::string& file, TempFile& signature);
    bool Started() const { return started_; }
    // Waits for the signature: 0 when it is complete, else -1.
    int Wait();

private:
    // Reads |chunk| bytes at a time.
    void Run(const std::string& signature_path, size_t chunk);

    UniqueFd source_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    bool started_ = false;
    // Written by the thread, read once it has ended.
    int result_ = -1;
    bool finished_ = false;
    // The job's thread found the disk full; the waiter learns it.
    bool disk_full_ = false;
};
