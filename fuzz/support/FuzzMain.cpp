// The entry libFuzzer calls, and what every target run shares: the
// process-wide state the daemon sets up at start-up, done once.
#include "FuzzHarness.h"
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "Logger.h"
#include "ProtoCommon.h"
#include "TempFile.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

void FuzzFail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "fuzz check failed: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

void FuzzInitOnce() {
    static const bool done = [] {
        // As the daemon does before any channel exists.
        signal(SIGPIPE, SIG_IGN);
        ProtoInit(kProtoDefaultVersion);
        TempFile::initialize(FuzzScratchDir());
        // Default thresholds: errors and warnings are formatted (their
        // formats see the hostile input) and go to standard output, which
        // the fuzz runs close.
        Logger::Initialize(Logger::TYPE_STDOUT, "", FuzzScratchPath("no-debug-switch"), 0);
        return true;
    }();
    (void)done;
}

int WriteSeeds(const std::string& dir) {
    for (const FuzzSeed& seed : FuzzSeeds()) {
        std::ofstream out(dir + "/" + seed.name, std::ios::binary | std::ios::trunc);
        out << seed.bytes;
        if (!out) {
            fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), seed.name.c_str());
            return 1;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    FuzzOne(data, size);
    return 0;
}

#ifdef SYNC_LIBFUZZER
// scripts/fuzz.sh asks the fuzzing build for the valid seeds through the
// environment: libFuzzer owns the command line.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitOnce();
    const char* dir = getenv("SYNC_FUZZ_WRITE_SEEDS");
    // _exit: the leak check at exit would count the crypto library's
    // process-wide caches, which it frees only in its own exit handler.
    if (dir && *dir) _exit(WriteSeeds(dir));
    return 0;
}
#endif
