/*
 * Stores a folder's entries as a tree of directory nodes and file records, and walks that tree.
 * AddDirectory and AddFile intern each name in the shared StringBuffer, refuse a name already
 * present through FindEntry, and link the new entry through AppendEntry; the path forms first find
 * or create the parent chain with WalkPath. Each directory's array is a sorted prefix followed by
 * an unsorted tail, and the ordered_ flag records whether a tail may remain anywhere, so rbegin
 * can merge them all before a walk starts. The reverse_iterator keeps a stack of directories with
 * a position in each, and builds each item's path from that stack as it descends.
 */
#include "FileList.h"

#include "Logger.h"

#include <algorithm>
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
// Only the root node carries this name, and the walk never puts it into a path, so the root's item
// path is empty.
constexpr const char* kRootName = "/";
// A tail shorter than this is never merged early: scanning a few pointers
// is cheaper than merging often while a directory is small.
constexpr size_t kMinTail = 16;

// Splits a relative path into its non-empty components.
class ComponentReader {
public:
    explicit ComponentReader(std::string_view path) : rest_(path) {}
    // Runs of separators are skipped, so "a//b/" and "/a/b" both give "a" then "b"; returns false
    // once only separators or nothing remain.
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

// Empty names and names holding the separator are refused, so a stored name is always a single
// component.
bool IsValidName(std::string_view name) {
    return !name.empty() && name.find(kSeparator) == std::string_view::npos;
}

}  // namespace

FileList::FileList(StringBuffer& buffer)
    : buffer_(buffer), root_(nullptr), debug_(Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG) {
    // The root is node 0, with time 0 and no entries, so a list always has at least one node and
    // root_ can be taken from the front.
    nodes_.push_back(std::unique_ptr<DirNode>(new DirNode{buffer_.Intern(kRootName), nullptr, {}, 0, 0}));
    root_ = nodes_.front().get();
}

FileList::~FileList() = default;

FileList::DirNode* FileList::Node(int index) const {
    // Out-of-range indexes, negative ones included, give nullptr, which the index-taking
    // AddDirectory, AddFile and HasEntry turn into failure.
    if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return nullptr;
    return nodes_[index].get();
}

// --- entries of a directory --------------------------------------------------------

StringBuffer::String FileList::NameOf(EntryRef ref) const {
    return IsDirectory(ref) ? DirectoryOf(ref)->name : FileOf(ref).name;
}

// Interned names are equal exactly when their pointers are: the tail is
// searched by pointer, the ordered part by name.
bool FileList::FindEntry(const DirNode& dir, StringBuffer::String name, EntryRef& found) const {
    const auto ordered_end = dir.entries.begin() + dir.ordered;
    // lower_bound ranks by strcmp, the same order MergeTail sorts by; a hit must still match by
    // pointer, because another name can sort at the same place.
    const auto at = std::lower_bound(dir.entries.begin(), ordered_end, name, [this](EntryRef ref, const char* key) {
        return std::strcmp(NameOf(ref), key) < 0;
    });
    if (at != ordered_end && NameOf(*at) == name) {
        found = *at;
        return true;
    }
    // The tail is scanned linearly; AppendEntry merges it once it grows past both 16 and the
    // square root of the ordered part, so this scan stays short.
    for (auto it = ordered_end; it != dir.entries.end(); ++it) {
        if (NameOf(*it) == name) {
            found = *it;
            return true;
        }
    }
    return false;
}

void FileList::MergeTail(DirNode& dir) const {
    if (dir.ordered == dir.entries.size()) return;
    auto by_name = [this](EntryRef a, EntryRef b) { return std::strcmp(NameOf(a), NameOf(b)) < 0; };
    const auto middle = dir.entries.begin() + dir.ordered;
    // Only the tail is sorted, then merged in place with the sorted prefix, so the prefix is never
    // sorted again.
    std::sort(middle, dir.entries.end(), by_name);
    std::inplace_merge(dir.entries.begin(), middle, dir.entries.end(), by_name);
    dir.ordered = static_cast<uint32_t>(dir.entries.size());
}

void FileList::OrderAll() const {
    // Merging is skipped when nothing was added since the last walk; rbegin calls this, which is
    // why the merges run from const methods on nodes reached through pointers.
    if (ordered_) return;
    for (const auto& node : nodes_) MergeTail(*node);
    ordered_ = true;
}

bool FileList::AppendEntry(DirNode& dir, EntryRef ref) {
    try {
        dir.entries.push_back(ref);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t tail = dir.entries.size() - dir.ordered;
    // With 400 ordered entries the tail is merged when it reaches 21 (21*21 = 441 > 400); with an
    // empty ordered part it is merged at 17.
    if (tail > kMinTail && tail * tail > dir.ordered) {
        try {
            MergeTail(dir);
        } catch (const std::bad_alloc&) {
            // The tail stays unordered; it is searched all the same and
            // merged before the next walk.
        }
    }
    // Cleared even after a merge, because other directories may still hold a tail.
    ordered_ = false;
    return true;
}

// --- adding -----------------------------------------------------------------------------

FileList::DirNode* FileList::NewChild(DirNode* parent, StringBuffer::String name, uint32_t mtime) {
    // A node index has to leave kDirectoryBit clear to fit in an EntryRef, hence the cap on the
    // node count.
    if (nodes_.size() >= kDirectoryBit) return nullptr;
    try {
        nodes_.push_back(std::unique_ptr<DirNode>(new DirNode{name, parent, {}, 0, mtime}));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The node is in the table before it is linked: merging the parent's
    // entries looks its name up by index.
    if (!AppendEntry(*parent, static_cast<EntryRef>(nodes_.size() - 1) | kDirectoryBit)) {
        // The node that could not be linked is removed again, so the table holds only linked
        // nodes.
        nodes_.pop_back();
        return nullptr;
    }
    return nodes_.back().get();
}

int FileList::AddDirectory(DirNode* parent, std::string_view name, uint32_t mtime) {
    if (parent == nullptr || !IsValidName(name)) return -1;
    StringBuffer::String stored = buffer_.Intern(name);
    if (stored == nullptr) return -1;
    EntryRef existing;
    // Files and subdirectories share one set of names per directory, so a clash with either
    // refuses the addition.
    if (FindEntry(*parent, stored, existing)) return -1;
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
        EntryRef existing;
        const bool found = FindEntry(*current, stored, existing);
        // A component that names a file ends the walk, because a path cannot pass through a file.
        if (found && !IsDirectory(existing)) return nullptr;
        // The flag changes only the debug text: a search still creates the directories it does not
        // find.
        if (searching) {
            FLIST_DEBUG("searching parent '%s'\n", stored);
        } else {
            FLIST_DEBUG("adding directory '%s'\n", stored);
        }
        if (found) {
            current = nodes_[existing & ~kDirectoryBit].get();
            continue;
        }
        // Missing directories get time 0; AddDirectory(path) sets the time of the last one
        // afterwards.
        current = NewChild(current, stored, 0);
        if (current == nullptr) return nullptr;
        if (created != nullptr) ++*created;
    }
    // An empty or all-separator `dirs` returns the root.
    return current;
}

int FileList::AddDirectory(std::string_view path, uint32_t mtime) {
    int created = 0;
    DirNode* last = WalkPath(path, false, &created);
    if (last == nullptr) return -1;
    // The last directory's time is set whether it was just created or already existed; an empty
    // path sets the root's time, which the walk reports as 0.
    last->mtime = mtime;
    // For "a/b" on an empty list this is 2, and 0 when the same call is repeated.
    return created;
}

int FileList::AddFile(DirNode* dir, std::string_view name, uint32_t mtime, uint64_t size) {
    if (dir == nullptr || !IsValidName(name)) return -1;
    // File indexes have the same limit as node indexes, because a file's EntryRef must also leave
    // kDirectoryBit clear.
    if (files_.size() >= kDirectoryBit) return -1;
    StringBuffer::String stored = buffer_.Intern(name);
    if (stored == nullptr) return -1;
    EntryRef existing;
    if (FindEntry(*dir, stored, existing)) return -1;
    try {
        // files_ is a deque, so growing it never moves the FileNodes already stored.
        files_.push_back(FileNode{stored, size, mtime});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!AppendEntry(*dir, static_cast<EntryRef>(files_.size() - 1))) {
        files_.pop_back();
        return -1;
    }
    return 0;
}

int FileList::AddFile(int dir, std::string_view name, uint32_t mtime, uint64_t size) {
    return AddFile(Node(dir), name, mtime, size);
}

int FileList::AddFile(std::string_view path, uint32_t mtime, uint64_t size) {
    // A trailing separator would leave no file name, and a path beyond kMaxPathLength is refused
    // whole.
    if (path.empty() || path.size() > kMaxPathLength || path.back() == kSeparator) return -1;
    const size_t slash = path.rfind(kSeparator);
    // For "a/b/c.txt", dirs is "a/b" and name is "c.txt"; for "c.txt", dirs is empty and the file
    // lands in the root.
    std::string_view dirs = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() > kMaxNameLength) return -1;

    DirNode* parent = nullptr;
    // The cache is bypassed at DEBUG so that every file still logs its parent search; the pointer
    // can be kept because each DirNode has its own allocation.
    if (!debug_ && last_parent_ != nullptr && dirs == last_parent_path_) {
        parent = last_parent_;
    } else {
        parent = WalkPath(dirs, true, nullptr);
        if (parent == nullptr) return -1;
        try {
            last_parent_path_.assign(dirs);
            last_parent_ = parent;
        } catch (const std::bad_alloc&) {
            // Without a recorded path the cached pointer cannot be matched, so it is cleared until
            // the next successful assignment.
            last_parent_ = nullptr;
        }
    }
    if (debug_) {
        std::string text(name);
        LOG_DEBUG("adding file '%s'\n", text.c_str());
    }
    return AddFile(parent, name, mtime, size);
}

bool FileList::HasEntry(int dir, std::string_view name) const {
    const DirNode* node = Node(dir);
    if (node == nullptr || !IsValidName(name)) return false;
    // Interning gives the pointer that FindEntry compares by; a name the buffer cannot store is
    // reported as absent.
    StringBuffer::String stored = buffer_.Intern(name);
    EntryRef found;
    return stored != nullptr && FindEntry(*node, stored, found);
}

FileList::reverse_iterator FileList::rbegin() const {
    // Settle reads entries by position, so every array must be fully ordered before the walk
    // starts.
    OrderAll();
    reverse_iterator it(*this);
    it.Push(root_);
    it.Settle();
    return it;
}

// The end is an empty stack at the root in the AtDirectory state. The root's own item compares
// equal to it, so a loop from rbegin to rend stops before the root and yields nothing for an empty
// list.
FileList::reverse_iterator FileList::rend() const { return reverse_iterator(*this); }

int FileList::ComparePath(std::string_view a, std::string_view b) {
    // Component order equals byte order with the separator ranked below
    // every other byte and the end of a path below the separator.
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    // For "a/b" against "a-b" the first difference is '/' against '-': although '/' is the greater
    // byte, "a/b" ranks first.
    for (size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == kSeparator) return -1;
        if (b[i] == kSeparator) return 1;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    // When one path is a prefix of the other, the shorter ranks first, so "a" precedes "a/b".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// --- reverse_iterator -----------------------------------------------------

FileList::reverse_iterator::reverse_iterator(const FileList& list) : list_(&list), node_(list.root_) {}

bool FileList::reverse_iterator::operator==(const reverse_iterator& other) const {
    return list_ == other.list_ && node_ == other.node_ && state_ == other.state_;
}

void FileList::reverse_iterator::Push(const DirNode* node) {
    // The root adds nothing to the path, so a file b in directory a reads "/a/b" and the root's
    // own path is empty.
    if (!stack_.empty()) {
        dirPath_ += kSeparator;
        dirPath_ += node->name;
    }
    // The position starts past the last entry, because the walk reads each array from its end.
    stack_.push_back(stack_entry{node, static_cast<uint32_t>(node->entries.size()), dirPath_.size()});
    node_ = node;
}

void FileList::reverse_iterator::Pop() {
    stack_.pop_back();
    // Only reached with a parent below the popped entry, because operator++ ends the walk at the
    // root instead of popping it.
    const stack_entry& top = stack_.back();
    dirPath_.resize(top.pathLength);
    node_ = top.node;
}

// Entries are visited from the greatest name down; a subdirectory is entered
// and its contents come before it.
void FileList::reverse_iterator::Settle() {
    // For a root holding directory a (containing file x) and file b, the walk gives "/b", "/a/x",
    // "/a", then the root.
    for (;;) {
        const stack_entry& top = stack_.back();
        if (top.position == 0) {
            state_ = State::AtDirectory;
            break;
        }
        const EntryRef next = top.node->entries[top.position - 1];
        if (!IsDirectory(next)) {
            state_ = State::AtFile;
            break;
        }
        // The parent's position is not moved when a subdirectory is entered; operator++ moves it
        // when the walk leaves that subdirectory.
        Push(list_->DirectoryOf(next));
    }
    SetItem();
}

FileList::reverse_iterator& FileList::reverse_iterator::operator++() {
    // An iterator already at the end stays there.
    if (stack_.empty()) return *this;
    if (state_ == State::AtDirectory) {
        if (stack_.size() == 1) {  // the root: the walk is over
            stack_.clear();
            dirPath_.clear();
            node_ = list_->root_;
            return *this;
        }
        Pop();
    }
    --stack_.back().position;  // past the file or the directory just left
    Settle();
    return *this;
}

void FileList::reverse_iterator::SetItem() {
    const stack_entry& top = stack_.back();
    if (state_ == State::AtFile) {
        const FileNode& file = list_->FileOf(top.node->entries[top.position - 1]);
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
    // The root's time is always reported as 0, whatever AddDirectory set.
    item_.mtime = stack_.size() == 1 ? 0 : top.node->mtime;
    item_.size = 0;
}
