// An in-memory tree of the entries of one folder, built once for a rescan
// comparison and walked in descending component-wise order with every
// directory after its contents. Names are interned in a shared StringBuffer;
// nodes are never removed before the whole list is.
#pragma once

#include "StringBuffer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class FileList {
public:
    // Longest component and longest path the path forms accept; longer
    // input is refused rather than cut, since a cut name is another entry.
    static constexpr size_t kMaxNameLength = 1023;
    static constexpr size_t kMaxPathLength = 4095;

    struct FileNode {
        StringBuffer::String name;
        uint32_t mtime;
        uint64_t size;
    };
    struct FileLess {
        using is_transparent = void;
        bool operator()(const FileNode& a, const FileNode& b) const { return less(a.name, b.name); }
        bool operator()(StringBuffer::String a, const FileNode& b) const { return less(a, b.name); }
        bool operator()(const FileNode& a, StringBuffer::String b) const { return less(a.name, b); }
        StringBuffer::Less less;
    };
    struct DirNode;
    using DirMap = std::map<StringBuffer::String, DirNode*, StringBuffer::Less>;
    using FileSet = std::set<FileNode, FileLess>;

    struct DirNode {
        StringBuffer::String name;
        DirNode* parent;
        DirMap dirs;
        FileSet files;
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
            FileSet::const_iterator filePosition;  // first file already visited
            DirMap::const_iterator dirPosition;    // first subdirectory already visited
            size_t pathLength;                     // length of the node's own path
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
        void DescendToLast(const DirNode* node);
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

    reverse_iterator rbegin() const;
    reverse_iterator rend() const;

    DirNode* Node(int index) const;
    size_t NodeCount() const { return nodes_.size(); }

    // The walk's order of two paths: component by component, bytes unsigned,
    // a path that is a leading part of another first. <0, 0 or >0.
    static int ComparePath(std::string_view a, std::string_view b);

private:
    DirNode* NewChild(DirNode* parent, StringBuffer::String name, uint32_t mtime);
    // Walks the components of `dirs` from the root, creating missing ones.
    // nullptr when a component is a file or cannot be stored.
    DirNode* WalkPath(std::string_view dirs, bool searching, int* created);

    StringBuffer& buffer_;
    DirNode* root_;
    std::vector<std::unique_ptr<DirNode>> nodes_;
    bool debug_;  // whether DEBUG lines are wanted; looked up once per list
};
