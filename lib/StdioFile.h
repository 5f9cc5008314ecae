// RAII owner of a stdio stream.
#pragma once

#include <cstdio>
#include <memory>

struct StdioCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};

using StdioFile = std::unique_ptr<FILE, StdioCloser>;
