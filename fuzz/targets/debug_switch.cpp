// The debug switch file: component=level lines read by the logger at
// start-up (same grammar as client.conf, levels parsed as integers).
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "Config.h"
#include "Logger.h"

#define LOG_COMPONENT "worker_debug"
#define LOG_UNIT "fuzz"

int FuzzOne(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchPath("syncfolder_c.debug");
    FuzzWriteFile(path, data, size);
    Config parsed;
    const int result = parsed.read(path.c_str());
    Logger::Initialize(Logger::TYPE_STDOUT, "", path, 0);
    // Whatever the thresholds, a message is filtered or written, never more.
    LOG_DEBUG("debug line %d\n", 7);
    LOG_ERROR("error line %s\n", "x");
    Logger::ThresholdOf("default_component");
    Logger::Initialize(Logger::TYPE_STDOUT, "", FuzzScratchPath("no-debug-switch"), 0);
    return result == 0 ? 0 : 1;
}

std::vector<FuzzSeed> FuzzSeeds() {
    return {
        {"valid-levels", "default_component=6\nworker_debug=7\nchannel_debug=3\n", true},
        {"valid-odd-levels", "worker_debug=-5\nsyncer_debug=99999999999999\nfile_op_debug=abc\n", true},
        {"valid-comment", "# levels\n  client_debug = 5 # note\n", true},
        {"bad-missing-value", "worker_debug=\n", false},
        {"bad-garbage", "worker_debug 7\n", false},
    };
}
