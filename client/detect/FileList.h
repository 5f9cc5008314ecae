// An in-memory tree of the entries of one folder, built once for a rescan
// comparison and walked in descending component-wise order with every
// directory after its contents. Names are interned in a shared StringBuffer;
// nodes are never removed before the whole list is.
//
// A rescan holds the whole watch folder twice, so an entry is kept small: a
// file is one FileNode in a block store, and a directory keeps the entries
// it holds (files and subdirectories together) as 4-byte references in one
// array ordered by name. Additions land in an unordered tail of that array
// that is merged in once it grows past the square root of the ordered part,
// so adding n names to one directory costs O(n^1.5) at worst however the
// names arrive (the disk gives them in hash order).
#pragma once

#include "StringBuffer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class FileList {
public:
    // Longest component and longest path the path forms accept; longer
    // input is refused rather than cut, since a cut name is another entry.
    static constexpr size_t kMaxNameLength = 1023;
    static constexpr size_t kMaxPathLength = 4095;

    // Packed to 20 bytes: a rescan holds two of these per file.
#pragma pack(push, 4)
    struct FileNode {
        StringBuffer::String name;
        uint64_t size;
        uint32_t mtime;
    };
#pragma pack(pop)

    // A reference to an entry of a directory: a file's index in the block
    // store, or a directory's node index with kDirectoryBit set.
    using EntryRef = uint32_t;
    static constexpr EntryRef kDirectoryBit = 0x80000000u;

    struct DirNode {
        StringBuffer::String name;
        DirNode* parent;
        std::vector<EntryRef> entries;  // the first `ordered` by name, then the tail
        uint32_t ordered;
        uint32_t mtime;
    };

    class reverse_iterator {
    public:
        struct Item {
            std::string path;
            bool isDirectory = false;
            uint32_t mtime = 0;
            uint64_t size = 0;
        };
        struct stack_entry {
            const DirNode* node;
            uint32_t position;  // first entry already visited (from the end)
            size_t pathLength;  // length of the node's own path
        };

        reverse_iterator& operator++();
        // Same list, same directory node, same state: enough to tell the end.
        bool operator==(const reverse_iterator& other) const;
        bool operator!=(const reverse_iterator& other) const { return !(*this == other); }
        const Item& operator*() const { return item_; }
        const Item* operator->() const { return &item_; }

    private:
        friend class FileList;
        enum class State { AtDirectory, AtFile };

        explicit reverse_iterator(const FileList& list);
        void Push(const DirNode* node);
        void Pop();
        // From the top entry's position: the next file, or into the next
        // subdirectory, or the top node itself when nothing is left.
        void Settle();
        void SetItem();

        const FileList* list_;
        const DirNode* node_;
        std::vector<stack_entry> stack_;
        State state_ = State::AtDirectory;
        std::string dirPath_;  // path of the top node, built as the walk descends
        Item item_;
    };

    explicit FileList(StringBuffer& buffer);
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;
    ~FileList();

    // New node index, or -1 (name not storable or invalid, or already a file
    // or a subdirectory of `parent`).
    int AddDirectory(DirNode* parent, std::string_view name, uint32_t mtime);
    int AddDirectory(int parent, std::string_view name, uint32_t mtime);
    // Creates the missing directories of a relative path and sets the time of
    // the last one: the number created, or -1.
    int AddDirectory(std::string_view path, uint32_t mtime);

    int AddFile(DirNode* dir, std::string_view name, uint32_t mtime, uint64_t size);
    int AddFile(int dir, std::string_view name, uint32_t mtime, uint64_t size);
    // Adds a file at a relative path, creating missing parents with time 0.
    int AddFile(std::string_view path, uint32_t mtime, uint64_t size);

    // Whether the directory node `dir` holds an entry (file or directory)
    // named `name`.
    bool HasEntry(int dir, std::string_view name) const;

    // Walks need every directory's entries in order: the first walk after
    // additions merges the tails (the entries themselves do not change).
    reverse_iterator rbegin() const;
    reverse_iterator rend() const;

    DirNode* Node(int index) const;
    size_t NodeCount() const { return nodes_.size(); }
    size_t FileCount() const { return files_.size(); }

    // The walk's order of two paths: component by component, bytes unsigned,
    // a path that is a leading part of another first. <0, 0 or >0.
    static int ComparePath(std::string_view a, std::string_view b);

private:
    StringBuffer::String NameOf(EntryRef ref) const;
    static bool IsDirectory(EntryRef ref) { return (ref & kDirectoryBit) != 0; }
    const DirNode* DirectoryOf(EntryRef ref) const { return nodes_[ref & ~kDirectoryBit].get(); }
    const FileNode& FileOf(EntryRef ref) const { return files_[ref]; }

    // The entry of `dir` named `name` (an interned name), or false.
    bool FindEntry(const DirNode& dir, StringBuffer::String name, EntryRef& found) const;
    bool AppendEntry(DirNode& dir, EntryRef ref);
    void MergeTail(DirNode& dir) const;
    void OrderAll() const;

    DirNode* NewChild(DirNode* parent, StringBuffer::String name, uint32_t mtime);
    // Walks the components of `dirs` from the root, creating missing ones.
    // nullptr when a component is a file or cannot be stored.
    DirNode* WalkPath(std::string_view dirs, bool searching, int* created);

    StringBuffer& buffer_;
    DirNode* root_;
    std::vector<std::unique_ptr<DirNode>> nodes_;
    std::deque<FileNode> files_;
    mutable bool ordered_ = true;  // no tail left anywhere
    // The parent found by the last file path: rows of one folder tend to
    // come together, and nodes are never removed, so it stays valid.
    std::string last_parent_path_;
    DirNode* last_parent_ = nullptr;
    bool debug_;  // whether DEBUG lines are wanted; looked up once per list
};
