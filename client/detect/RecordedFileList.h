// The rescan's other side: what the event database records as present,
// as a FileList to walk beside the one of the disk.
#pragma once

#include <string>

class FileEventDB;
class FileList;

// Adds every entry `db` records as present strictly below `root` ("/" or
// empty: all) to `list`. 0, or -1 when the database cannot be listed (the
// list may then hold part of it).
int LoadRecordedFileList(FileEventDB& db, FileList& list, const std::string& root);
