// Diagnostics of the attribute packing: lines on standard output of the form
// "copyfile:<line>:<function>(): <text>", outside the daemon's log.
#pragma once

#include <cstdio>
#include <string>

#define COPYFILE_DIAG(fmt, ...) \
    printf("copyfile:%d:%s(): " fmt "\n", __LINE__, __func__, ##__VA_ARGS__)

namespace copyfile_diag {

// An attribute name as it may be printed: names come from peers, so bytes
// outside printable ASCII are shown as \xNN.
std::string Printable(const std::string& name);

}  // namespace copyfile_diag
