#include "TempFile.h"

#include "FileOp.h"
#include "Logger.h"

#define LOG_COMPONENT "utility_debug"
#define LOG_UNIT "utility"

std::string TempFile::default_prefix = "/tmp";

int TempFile::initialize(const std::string& prefix) {
    default_prefix = prefix;
    return 0;
}

TempFile::TempFile(const std::string& prefix)
    : prefix_(prefix.empty() ? default_prefix : prefix), shared_(std::make_shared<Shared>()) {}

TempFile::TempFile(const TempFile& other) : prefix_(other.prefix_) { share(other); }

TempFile& TempFile::operator=(const TempFile& other) {
    // Releasing first would delete the very file we are asked to keep.
    if (this == &other) return *this;
    release();
    prefix_ = other.prefix_;
    share(other);
    return *this;
}

TempFile::~TempFile() { release(); }

int TempFile::create() {
    if (hasFile()) return -1;
    // Holders of a removed file still share the emptied state; a new file
    // must not become theirs too.
    if (shared_.use_count() > 1) {
        auto fresh = std::make_shared<Shared>();
        fresh->permanent = shared_->permanent;
        shared_ = fresh;
    }
    std::string path;
    if (FSMktemp(prefix_, path) != 0) {
        LOG_ERROR("failed to create TempFile ...\n");
        return -1;
    }
    path_ = path;
    shared_->owners = 1;
    LOG_DEBUG("creating TempFile '%s'\n", path_.c_str());
    return 0;
}

std::string TempFile::getPath() const { return hasFile() ? path_ : std::string(); }

TempFile& TempFile::convert_permanent() {
    shared_->permanent = true;
    return *this;
}

void TempFile::remove() {
    // Without a file there is nothing to delete; the name may by now belong
    // to someone else's file.
    if (!hasFile()) {
        path_.clear();
        return;
    }
    LOG_DEBUG("removing TempFile '%s'\n", path_.c_str());
    (void)FSRemove(path_);
    shared_->owners = 0;
    path_.clear();
}

void TempFile::share(const TempFile& other) {
    if (other.hasFile()) {
        path_ = other.path_;
        shared_ = other.shared_;
        ++shared_->owners;
        return;
    }
    path_.clear();
    shared_ = std::make_shared<Shared>();
    shared_->permanent = other.shared_->permanent;
}

void TempFile::release() {
    if (shared_->owners >= 2) {
        --shared_->owners;
    } else if (shared_->owners == 1 && !shared_->permanent) {
        remove();
    }
}
