/*
 * Points the process logger at a file in a per-test folder, with the debug switch text written
 * beside it, and destroys the logger when the capture goes; text() rereads the whole log on each
 * call.
 */
#include "LogCapture.h"

#include "Logger.h"

#include <gtest/gtest.h>

namespace {
constexpr int kRotateCount = 2;
}

LogCapture::LogCapture(const std::string& debug_switch) {
    const std::string debug_path = dir_.Write("debug", debug_switch);
    if (Logger::Initialize(Logger::TYPE_FILE, dir_ / "log", debug_path, kRotateCount) != 0) {
        ADD_FAILURE() << "cannot open the test log";
    }
}

LogCapture::~LogCapture() { Logger::Destroy(); }

std::string LogCapture::text() const { return ReadFileText(dir_ / "log"); }
