/*
 * Writes a whole file through a descriptor opened to create or truncate. Fails if any write fails
 * or the close reports an error.
 */
#include "TextFile.h"

#include "FdIo.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>


namespace upgrade {

bool WriteTextFile(const std::string& path, const std::string& content, unsigned mode) {
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!file) return false;
    if (!WriteAll(file.get(), content)) return false;
    return file.close() == 0;
}

}  // namespace upgrade
