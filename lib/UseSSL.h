// Reader of the TLS switch in a small JSON settings file.
#pragma once

#include <string>

// True when the file's "ssl_info" member has a "use_ssl" member whose text
// form is "true". Every failure logs and returns false.
bool GetUseSSL(const std::string& path);
