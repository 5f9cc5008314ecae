// Text from outside (paths, the daemon's own output) made safe to print on
// a terminal: control bytes would move the cursor or change the terminal's
// settings, so each one is shown as \xNN instead.
#pragma once

#include <string>

std::string DisplayText(const std::string& text);
