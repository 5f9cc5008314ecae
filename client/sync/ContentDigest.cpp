#include "ContentDigest.h"

namespace {

// Contents from this size on are signed on a thread of their own.
constexpr uint64_t kThreadedSize = 4 << 20;

}  // namespace

ContentDigest::ContentDigest(const std::string& signature_dir) : dir_(signature_dir), signature_(signature_dir) {}

void ContentDigest::Abandon() {
    signing_.reset();
    sign_stream_.reset();
    md4_.reset();
}

bool ContentDigest::Begin(uint64_t total) {
    Abandon();
    // A signature handed out before stays with its new holder.
    signature_ = TempFile(dir_);
    if (signature_.create() != 0) return false;
    sign_stream_ = std::make_unique<RSSignStream>(signature_.getPath());
    RSSignStream* stream = sign_stream_.get();
    // A failed stream ignores the rest; Finish reports it.
    if (total >= kThreadedSize)
        signing_ = std::make_unique<ChunkPipe>([stream](const uint8_t* data, size_t n) { stream->Update(data, n); });
    md4_ = std::make_unique<RSMD4Stream>();
    return true;
}

void ContentDigest::Update(const void* data, size_t n) {
    if (!Started()) return;
    md4_->Update(data, n);
    if (signing_) {
        signing_->Write(data, n);
    } else {
        sign_stream_->Update(data, n);
    }
}

int ContentDigest::Finish(std::string& checksum, TempFile& signature) {
    if (!Started()) return -1;
    if (signing_) signing_->Close();
    const int signed_result = sign_stream_->Finish();
    const MD4Digest digest = md4_->Finish();
    Abandon();
    if (signed_result != 0) return -1;
    checksum = MD4ToHex(digest);
    signature = signature_;
    return 0;
}
