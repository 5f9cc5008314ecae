// fsevent-daemon: the file-system event daemon on inotify. Clients register
// a folder over the socket and receive the records of the changes in it.
// See FseventOptions.h for the command line.
#include "EventServer.h"
#include "FseventOptions.h"
#include "Logger.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kExitUsage = 2;

bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForHelp(argc, argv)) {
        printf("%s", FseventUsage());
        return 0;
    }
    FseventOptions options;
    std::string error;
    if (ParseFseventOptions(argc, argv, options, error) != 0) {
        fprintf(stderr, "fsevent-daemon: %s\n%s", error.c_str(), FseventUsage());
        return kExitUsage;
    }
    Logger::Initialize(Logger::TYPE_STDERR, "", options.log_levels, 0);
    // A client gone away shows as a failed write.
    signal(SIGPIPE, SIG_IGN);
    EventServer server(options);
    return server.Run();
}
