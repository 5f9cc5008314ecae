// Whether a file call on this thread found the disk full. The calls of the
// file seam (and the event database) leave the mark when they fail with
// ENOSPC or EDQUOT, so that the sync engine can tell a full disk, which
// only space can mend, from a failure of the one file it worked on.
#pragma once

class DiskFull {
public:
    // Marks this thread when |error| says the disk or the quota is full.
    static void Note(int error);
    static void Clear();
    static bool Seen();
};
