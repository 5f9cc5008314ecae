// Sends the process log to a file of a temporary folder for one test, so the
// test can read what was logged. Debug switch lines (e.g. "utility_debug=7")
// raise a component's threshold; thresholds set so persist in the process.
#pragma once

#include "TestDir.h"

#include <string>

class LogCapture {
public:
    explicit LogCapture(const std::string& debug_switch = std::string());
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;

private:
    TestDir dir_;
};
