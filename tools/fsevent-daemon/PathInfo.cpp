/*
 * Fills a record's file information from lstat, or with only the file type when the path cannot be
 * read.
 */
#include "PathInfo.h"

#include <sys/stat.h>

kfs_event_arg_finfo InfoOf(const std::string& path, bool is_dir) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return GoneInfo(is_dir);
    kfs_event_arg_finfo info;
    info.ino = st.st_ino;
    // The record's device field is 32 bits wide.
    info.dev = static_cast<uint32_t>(st.st_dev);
    info.mode = st.st_mode;
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    return info;
}

kfs_event_arg_finfo GoneInfo(bool is_dir) {
    kfs_event_arg_finfo info;
    info.mode = is_dir ? S_IFDIR : S_IFREG;
    return info;
}
