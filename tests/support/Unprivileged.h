// Runs part of a test as an unprivileged user. CI runs the tests as root, and
// root opens every folder whatever its mode, so a permission error can only
// be seen by a process that is not root: the body runs in a child process
// that first drops to the user "nobody" when it is root (otherwise it keeps
// the current user). Whatever the test built before the call is there in the
// child (a copy); the body hands its findings back as text.
//
// The child is forked from the test process: call it while the test has no
// threads of its own running. What the child must reach on disk must be
// open to others (see OpenToOthers).
#pragma once

#include <functional>
#include <string>

struct UnprivilegedResult {
    int exit_status = -1;  // the child's exit status; -1 when it did not exit normally
    std::string output;    // what the body returned
};

UnprivilegedResult RunUnprivileged(const std::function<std::string()>& body);

// Lets others read and search `path` (a folder of the test) and every folder
// above it up to `base`, which a child of RunUnprivileged must pass through.
void OpenToOthers(const std::string& base, const std::string& path);
