// Which local names the daemon can sync as they stand. Every path that enters
// an event or a comparison is UTF-8 in composed form (NFC), but Linux keeps a
// name as the bytes it was given: a decomposed name converted to composed
// form names no entry on disk (or another one), so acting on the converted
// path could report a file as synced that never went, or delete the wrong
// copy. Such names, and names that are not UTF-8 or hold control bytes, are
// not supported: the entry keeps file status 3 and is left alone, and its
// composed twin on the server is never removed because of it.
//
// One rule for every module that meets local names (the rescans and
// expansions, the workers): check with CheckLocalName, and when a composed
// path is missing on disk ask FindUncomposedTwin before taking it as gone.
#pragma once

#include <string>
#include <string_view>

enum LocalNameStatus {
    LOCAL_NAME_OK = 0,
    LOCAL_NAME_NOT_UTF8 = 1,
    LOCAL_NAME_CONTROL_BYTE = 2,
    LOCAL_NAME_NOT_COMPOSED = 3,
    LOCAL_NAME_TOO_LONG = 4,  // its composed form would not fit a path
};

// A name or a whole path ("/" is an ordinary byte here).
LocalNameStatus CheckLocalName(std::string_view name);
// Why a name is not supported, for log lines: "its name <text>" ("" for
// LOCAL_NAME_OK).
const char* LocalNameStatusText(LocalNameStatus status);
// The name with control bytes and bytes outside valid UTF-8 written as
// \xNN, so a log line shows it without being cut or forged by it.
std::string PrintableName(std::string_view name);

// Whether the open directory `dir_fd` holds an entry whose name is not in
// composed form but composes to `composed`; its name goes to `actual`.
bool FindUncomposedTwin(int dir_fd, std::string_view composed, std::string* actual = nullptr);
