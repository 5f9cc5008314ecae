/*
 * Decides whether the local entry at a download's path may be replaced, by comparing what stands
 * there now with the event database's record and with the server's new state. CheckBasis first
 * runs Classify, which looks only at existence, kind and size against the record. A changed result
 * then gets early answers from kind and size. A checksum test against the record follows, and
 * Decide settles local changes against the server's content. One LazyChecksum is shared by
 * CheckBasis and Decide, so the local file is hashed at most once.
 */
#include "BasisCheck.h"

#include "Logger.h"

#define LOG_COMPONENT "worker_debug"
#define LOG_UNIT "basis-check"

namespace {

// The local checksum, computed once.
class LazyChecksum {
public:
    // Keeps only a reference, so |compute| must outlive this object.
    explicit LazyChecksum(const LocalChecksum& compute) : compute_(compute) {}
    // 0, or -1 when it cannot be computed.
    int Get(const std::string*& checksum) {
        // A failure is remembered too: later calls return -1 without computing again.
        if (state_ == kUnknown) state_ = compute_(value_) == 0 ? kKnown : kFailed;
        checksum = &value_;
        return state_ == kKnown ? 0 : -1;
    }

private:
    enum State { kUnknown, kKnown, kFailed };
    const LocalChecksum& compute_;
    std::string value_;
    State state_ = kUnknown;
};

// Which way the classification leads.
enum class Step { kContentUnchanged, kChanged };

// Equal sizes count as unchanged here; the checksum is compared later. With no record and nothing
// on disk, there is nothing to lose.
Step Classify(const BasisFacts& f) {
    if (!f.record_known) {
        if (f.local_exists) {
            LOG_INFO("CheckBasisFile: Basis does not appear in database.\n");
            return Step::kChanged;
        }
        LOG_INFO("CheckBasisFile: Basis is not changed (vanish).\n");
        return Step::kContentUnchanged;
    }
    if (!f.local_exists) {
        LOG_INFO("CheckBasisFile: Basis file vanished.\n");
        return Step::kChanged;
    }
    if (f.record_is_directory) {
        if (f.local_is_directory) {
            LOG_INFO("CheckBasisFile: Basis file is unchanged (dir)\n");
            return Step::kContentUnchanged;
        }
        LOG_INFO("CheckBasisFile: Basis appears as DIR in database, but now it is a file\n");
        return Step::kChanged;
    }
    if (f.local_is_directory) {
        LOG_INFO("CheckBasisFile: Basis file appears as FILE in database, but now it is a directory\n");
        return Step::kChanged;
    }
    if (f.local_size == f.record_size) return Step::kContentUnchanged;
    LOG_INFO("CheckBasisFile: Basis file is modified (size not match) \n");
    return Step::kChanged;
}

// Local changes the server does not know: which state wins.
int Decide(const BasisFacts& f, LazyChecksum& local) {
    // Sizes are compared before hashing: a 12-byte local file against 10 bytes of server content
    // is CHANGED with no checksum taken.
    if (!f.local_exists) return BASIS_CHANGED;
    if (f.object_is_directory) {
        if (!f.local_is_directory) return BASIS_CHANGED;
        LOG_INFO("CheckBasisFile: Basis is now directory, ignore modification.\n");
        return BASIS_SAME;
    }
    if (!f.local_is_regular || f.local_size != f.content_size) return BASIS_CHANGED;
    const std::string* checksum = nullptr;
    if (local.Get(checksum) != 0) {
        LOG_ERROR("CheckBasisFile: Failed to calculate checksum for basis file\n");
        return BASIS_FAILED;
    }
    if (*checksum != f.content_checksum) return BASIS_CHANGED;
    LOG_INFO("CheckBasisFile: Basis file is the same as the remote file, we are done.\n");
    return BASIS_SAME;
}

}  // namespace

int CheckBasis(const BasisFacts& f, const LocalChecksum& local_checksum) {
    LazyChecksum local(local_checksum);
    const Step step = Classify(f);
    if (step == Step::kChanged) {
        if (!f.local_exists) return BASIS_VANISHED;
        // A local directory is already the new state only when the server's entry is a directory
        // too.
        if (f.local_is_directory) return f.object_is_directory ? BASIS_SAME : BASIS_CHANGED;
        if (f.object_is_directory || f.local_size != f.content_size) return BASIS_CHANGED;
    }
    // The content check.
    if (f.local_exists && !f.local_is_regular && !f.local_is_directory) {
        // A link, a FIFO or a device where the record has content: its
        // checksum cannot say it is unchanged, so it is kept.
        LOG_INFO("CheckBasisFile: Basis file is locally modified\n");
        return Decide(f, local);
    }
    if (f.local_is_regular) {
        const std::string* checksum = nullptr;
        if (local.Get(checksum) != 0) {
            LOG_ERROR("CheckBasisFile: Failed to calculate checksum for basis file\n");
            return BASIS_FAILED;
        }
        // With no record there is no synced checksum, so an unrecorded file falls through to
        // Decide below.
        if (f.record_known && *checksum != f.record_checksum) {
            LOG_INFO("CheckBasisFile: Basis file is locally modified\n");
            return Decide(f, local);
        }
    }
    // Equal sizes and an equal record checksum mean the local file is still what was synced.
    return step == Step::kContentUnchanged ? BASIS_UNCHANGED : Decide(f, local);
}
