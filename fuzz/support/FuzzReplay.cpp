// The regression-test form of a fuzz target (built without libFuzzer):
//
//   NAME_fuzz [--write-seeds DIR] [CORPUS_DIR_OR_FILE]...
//
// Replays the target's seeds, checking that each gets its verdict (the
// valid ones come from the project's writers, so the reader and the
// writers stay in step), then every file given or found in the folders
// given, which must merely not crash. With --write-seeds it writes the
// seeds into DIR instead.
#include "FuzzHarness.h"
#include "FuzzTarget.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int Run(const std::string& bytes) {
    return FuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::vector<std::filesystem::path> CorpusFiles(int argc, char** argv, int first) {
    std::vector<std::filesystem::path> files;
    for (int i = first; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (!std::filesystem::is_directory(path)) {
            files.push_back(path);
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    FuzzInitOnce();
    if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0) return WriteSeeds(argv[2]);

    int passed = 0;
    int failed = 0;
    for (const FuzzSeed& seed : FuzzSeeds()) {
        const bool accepted = Run(seed.bytes) == 0;
        if (accepted == seed.accepted) {
            ++passed;
            continue;
        }
        ++failed;
        fprintf(stderr, "seed %s was %s but should be %s\n", seed.name.c_str(),
                accepted ? "accepted" : "refused", seed.accepted ? "accepted" : "refused");
    }
    // A corpus file has no verdict: surviving it is the test.
    for (const auto& file : CorpusFiles(argc, argv, 1)) {
        Run(ReadWhole(file));
        ++passed;
    }
    fprintf(stderr, "%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
