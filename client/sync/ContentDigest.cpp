#include "ContentDigest.h"

#include <algorithm>

namespace {

// Bytes handed to the signing thread at a time.
constexpr size_t kChunkSize = 1 << 20;
// Chunks waiting for the signing thread before the feeder waits: the
// memory a digest holds stays bounded.
constexpr size_t kMaxQueuedChunks = 16;

}  // namespace

ContentDigest::ContentDigest(const std::string& signature_dir) : dir_(signature_dir), signature_(signature_dir) {}

ContentDigest::~ContentDigest() { (void)StopSigning(true); }

bool ContentDigest::Begin() {
    (void)StopSigning(true);
    md4_.reset();
    // A signature handed out before stays with its new holder.
    signature_ = TempFile(dir_);
    if (signature_.create() != 0) return false;
    sign_stream_ = std::make_unique<RSSignStream>(signature_.getPath());
    md4_ = std::make_unique<RSMD4Stream>();
    gathering_.clear();
    gathering_.reserve(kChunkSize);
    ending_ = false;
    abandon_ = false;
    signer_ = std::thread(&ContentDigest::SignLoop, this);
    return true;
}

void ContentDigest::Update(const void* data, size_t n) {
    if (!Started()) return;
    md4_->Update(data, n);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const size_t count = std::min(n, kChunkSize - gathering_.size());
        gathering_.insert(gathering_.end(), bytes, bytes + count);
        bytes += count;
        n -= count;
        if (gathering_.size() == kChunkSize) Hand();
    }
}

void ContentDigest::Hand() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.size() < kMaxQueuedChunks; });
    queued_.push_back(std::move(gathering_));
    if (spare_.empty()) {
        gathering_ = Chunk();
        gathering_.reserve(kChunkSize);
    } else {
        gathering_ = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
}

void ContentDigest::SignLoop() {
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !queued_.empty() || ending_; });
            if (abandon_ || queued_.empty()) return;
            chunk = std::move(queued_.front());
            queued_.pop_front();
            changed_.notify_all();
        }
        // A failed stream ignores the rest; Finish reports it.
        sign_stream_->Update(chunk.data(), chunk.size());
        chunk.clear();
        std::lock_guard<std::mutex> guard(mutex_);
        spare_.push_back(std::move(chunk));
    }
}

int ContentDigest::StopSigning(bool abandon) {
    if (!signer_.joinable()) return -1;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ending_ = true;
        abandon_ = abandon;
    }
    changed_.notify_all();
    signer_.join();
    queued_.clear();
    const int result = abandon ? -1 : sign_stream_->Finish();
    sign_stream_.reset();
    return result;
}

int ContentDigest::Finish(std::string& checksum, TempFile& signature) {
    if (!Started()) return -1;
    if (!gathering_.empty()) Hand();
    const int signed_result = StopSigning(false);
    const MD4Digest digest = md4_->Finish();
    md4_.reset();
    if (signed_result != 0) return -1;
    checksum = MD4ToHex(digest);
    signature = signature_;
    return 0;
}
