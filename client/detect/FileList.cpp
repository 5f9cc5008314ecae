#include "FileList.h"

#include "Logger.h"

#include <iterator>
#include <new>

#define LOG_COMPONENT "flist_debug"
#define LOG_UNIT "flist"

// Logging a line per entry is costly for large folders: skip the call
// entirely unless the component's threshold asks for DEBUG.
#define FLIST_DEBUG(fmt, ...)                      \
    do {                                           \
        if (debug_) LOG_DEBUG(fmt, ##__VA_ARGS__); \
    } while (0)

namespace {

constexpr char kSeparator = '/';
constexpr const char* kRootName = "/";

// Splits a relative path into its non-empty components.
class ComponentReader {
public:
    explicit ComponentReader(std::string_view path) : rest_(path) {}
    bool Next(std::string_view& component) {
        while (!rest_.empty() && rest_.front() == kSeparator) rest_.remove_prefix(1);
        if (rest_.empty()) return false;
        size_t end = rest_.find(kSeparator);
        if (end == std::string_view::npos) end = rest_.size();
        component = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return true;
    }

private:
    std::string_view rest_;
};

bool IsValidName(std::string_view name) {
    return !name.empty() && name.find(kSeparator) == std::string_view::npos;
}

}  // namespace

FileList::FileList(StringBuffer& buffer)
    : buffer_(buffer), root_(nullptr), debug_(Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG) {
    nodes_.push_back(std::unique_ptr<DirNode>(new DirNode{buffer_.Intern(kRootName), nullptr, {}, {}, 0}));
    root_ = nodes_.front().get();
}

FileList::~FileList() = default;

FileList::DirNode* FileList::Node(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return nullptr;
    return nodes_[index].get();
}

FileList::DirNode* FileList::NewChild(DirNode* parent, StringBuffer::String name, uint32_t mtime) {
    try {
        // Grow ahead so that the final push cannot fail after the link.
        if (nodes_.size() == nodes_.capacity()) nodes_.reserve(2 * nodes_.capacity() + 1);
        std::unique_ptr<DirNode> node(new DirNode{name, parent, {}, {}, mtime});
        parent->dirs.emplace(name, node.get());
        nodes_.push_back(std::move(node));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return nodes_.back().get();
}

int FileList::AddDirectory(DirNode* parent, std::string_view name, uint32_t mtime) {
    if (parent == nullptr || !IsValidName(name)) return -1;
    StringBuffer::String stored = buffer_.Intern(name);
    if (stored == nullptr) return -1;
    if (parent->files.count(stored) != 0) return -1;
    if (parent->dirs.count(stored) != 0) return -1;
    if (NewChild(parent, stored, mtime) == nullptr) return -1;
    return static_cast<int>(nodes_.size() - 1);
}

int FileList::AddDirectory(int parent, std::string_view name, uint32_t mtime) {
    return AddDirectory(Node(parent), name, mtime);
}

FileList::DirNode* FileList::WalkPath(std::string_view dirs, bool searching, int* created) {
    DirNode* current = root_;
    ComponentReader reader(dirs);
    std::string_view component;
    while (reader.Next(component)) {
        if (component.size() > kMaxNameLength) return nullptr;
        StringBuffer::String stored = buffer_.Intern(component);
        if (stored == nullptr) return nullptr;
        if (current->files.count(stored) != 0) return nullptr;
        if (searching) {
            FLIST_DEBUG("searching parent '%s'\n", stored);
        } else {
            FLIST_DEBUG("adding directory '%s'\n", stored);
        }
        auto existing = current->dirs.find(stored);
        if (existing != current->dirs.end()) {
            current = existing->second;
            continue;
        }
        current = NewChild(current, stored, 0);
        if (current == nullptr) return nullptr;
        if (created != nullptr) ++*created;
    }
    return current;
}

int FileList::AddDirectory(std::string_view path, uint32_t mtime) {
    int created = 0;
    DirNode* last = WalkPath(path, false, &created);
    if (last == nullptr) return -1;
    last->mtime = mtime;
    return created;
}

int FileList::AddFile(DirNode* dir, std::string_view name, uint32_t mtime, uint64_t size) {
    if (dir == nullptr || !IsValidName(name)) return -1;
    StringBuffer::String stored = buffer_.Intern(name);
    if (stored == nullptr) return -1;
    if (dir->dirs.count(stored) != 0) return -1;
    try {
        return dir->files.insert(FileNode{stored, mtime, size}).second ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int FileList::AddFile(int dir, std::string_view name, uint32_t mtime, uint64_t size) {
    return AddFile(Node(dir), name, mtime, size);
}

int FileList::AddFile(std::string_view path, uint32_t mtime, uint64_t size) {
    if (path.empty() || path.size() > kMaxPathLength || path.back() == kSeparator) return -1;
    const size_t slash = path.rfind(kSeparator);
    std::string_view dirs = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() > kMaxNameLength) return -1;

    DirNode* parent = WalkPath(dirs, true, nullptr);
    if (parent == nullptr) return -1;
    if (debug_) {
        std::string text(name);
        LOG_DEBUG("adding file '%s'\n", text.c_str());
    }
    return AddFile(parent, name, mtime, size);
}

FileList::reverse_iterator FileList::rbegin() const {
    reverse_iterator it(*this);
    it.DescendToLast(root_);
    return it;
}

FileList::reverse_iterator FileList::rend() const { return reverse_iterator(*this); }

int FileList::ComparePath(std::string_view a, std::string_view b) {
    // Component order equals byte order with the separator ranked below
    // every other byte and the end of a path below the separator.
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == kSeparator) return -1;
        if (b[i] == kSeparator) return 1;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// --- reverse_iterator -----------------------------------------------------

FileList::reverse_iterator::reverse_iterator(const FileList& list) : list_(&list), node_(list.root_) {}

bool FileList::reverse_iterator::operator==(const reverse_iterator& other) const {
    return list_ == other.list_ && node_ == other.node_ && state_ == other.state_;
}

void FileList::reverse_iterator::Push(const DirNode* node) {
    if (!stack_.empty()) {
        dirPath_ += kSeparator;
        dirPath_ += node->name;
    }
    stack_.push_back(stack_entry{node, node->files.end(), node->dirs.end(), dirPath_.size()});
    node_ = node;
}

void FileList::reverse_iterator::Pop() {
    stack_.pop_back();
    const stack_entry& top = stack_.back();
    dirPath_.resize(top.pathLength);
    node_ = top.node;
}

// Descends to the last item under `node`: through the greatest subdirectory
// as long as no file name of the same node is greater.
void FileList::reverse_iterator::DescendToLast(const DirNode* node) {
    StringBuffer::Less less;
    for (;;) {
        Push(node);
        if (node->dirs.empty()) {
            state_ = node->files.empty() ? State::AtDirectory : State::AtFile;
            break;
        }
        const DirNode* greatest_dir = node->dirs.rbegin()->second;
        if (!node->files.empty() && less(greatest_dir->name, node->files.rbegin()->name)) {
            state_ = State::AtFile;
            break;
        }
        node = greatest_dir;
    }
    SetItem();
}

FileList::reverse_iterator& FileList::reverse_iterator::operator++() {
    if (stack_.empty()) return *this;
    const bool left_directory = state_ == State::AtDirectory;
    if (left_directory) {
        if (stack_.size() == 1) {  // the root: the walk is over
            stack_.clear();
            dirPath_.clear();
            node_ = list_->root_;
            return *this;
        }
        Pop();
    }

    stack_entry& top = stack_.back();
    if (left_directory) {
        --top.dirPosition;
    } else {
        --top.filePosition;
    }
    const bool has_files = top.filePosition != top.node->files.begin();
    const bool has_dirs = top.dirPosition != top.node->dirs.begin();
    if (!has_files && !has_dirs) {
        state_ = State::AtDirectory;
    } else if (!has_dirs) {
        state_ = State::AtFile;
    } else {
        const DirNode* next_dir = std::prev(top.dirPosition)->second;
        if (has_files && StringBuffer::Less()(next_dir->name, std::prev(top.filePosition)->name)) {
            state_ = State::AtFile;
        } else {
            DescendToLast(next_dir);
            return *this;
        }
    }
    SetItem();
    return *this;
}

void FileList::reverse_iterator::SetItem() {
    const stack_entry& top = stack_.back();
    if (state_ == State::AtFile) {
        const FileNode& file = *std::prev(top.filePosition);
        item_.path.assign(dirPath_);
        item_.path += kSeparator;
        item_.path += file.name;
        item_.isDirectory = false;
        item_.mtime = file.mtime;
        item_.size = file.size;
        return;
    }
    item_.path.assign(dirPath_);
    item_.isDirectory = true;
    item_.mtime = stack_.size() == 1 ? 0 : top.node->mtime;
    item_.size = 0;
}
