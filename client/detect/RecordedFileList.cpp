/*
 * Copies each entry the database lists into the FileList, directories with their mtime and files
 * with mtime and size; each add's result is what the callback returns.
 */
#include "RecordedFileList.h"

#include "FileEventDB.h"
#include "FileList.h"

int LoadRecordedFileList(FileEventDB& db, FileList& list, const std::string& root) {
    return db.ForEachListedEntry(root, [&list](const FileEventDB::ListedEntry& entry) {
        return entry.isDirectory ? list.AddDirectory(entry.path, entry.mtime)
                                 : list.AddFile(entry.path, entry.mtime, entry.size);
    });
}
