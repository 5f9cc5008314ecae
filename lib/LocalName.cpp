/*
 * CheckLocalName walks a name byte by byte, rejecting control bytes and invalid UTF-8, and
 * compares any non-ASCII name with its SyncUTF8ToNFC result to find names not in composed form.
 * PrintableName escapes bytes by the same rules. FindUncomposedTwin checks candidate names from
 * FindOtherSpellings against the composed name, or checks every directory entry when that call
 * returns false.
 */
#include "LocalName.h"

#include "FileOp.h"
#include "NameSpellings.h"
#include "UniqueDir.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <utf8proc.h>

#include <cstdio>
#include <vector>

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kFirstNonAscii = 0x80;
constexpr int kNfcTooLong = -2;  // SyncUTF8ToNFC: the result does not fit

bool IsControlByte(unsigned char byte) { return byte < kFirstPrintable || byte == kDelete; }

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t ValidSequenceLength(std::string_view text) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                     static_cast<utf8proc_ssize_t>(text.size()), &code_point);
    // On malformed input utf8proc returns a negative length and a code point of -1; either way the
    // result is 0.
    return length > 0 && code_point >= 0 ? static_cast<size_t>(length) : 0;
}

}  // namespace

LocalNameStatus CheckLocalName(std::string_view name) {
    bool ascii = true;
    for (size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < kFirstNonAscii) {
            if (IsControlByte(byte)) return LOCAL_NAME_CONTROL_BYTE;
            ++i;
            continue;
        }
        // The view ends where the name ends, so a sequence cut short there counts as invalid.
        const size_t length = ValidSequenceLength(name.substr(i));
        if (length == 0) return LOCAL_NAME_NOT_UTF8;
        ascii = false;
        i += length;
    }
    if (ascii) return LOCAL_NAME_OK;  // plain ASCII is always composed
    std::string composed;
    const std::string text(name);
    const int converted = SyncUTF8ToNFC(text, composed);
    if (converted != 0) return converted == kNfcTooLong ? LOCAL_NAME_TOO_LONG : LOCAL_NAME_NOT_UTF8;
    // For example, "e" followed by a combining acute accent composes to a different string, so it
    // is not in composed form.
    return composed == text ? LOCAL_NAME_OK : LOCAL_NAME_NOT_COMPOSED;
}

const char* LocalNameStatusText(LocalNameStatus status) {
    switch (status) {
    case LOCAL_NAME_OK: return "";
    case LOCAL_NAME_NOT_UTF8: return "is not valid UTF-8";
    case LOCAL_NAME_CONTROL_BYTE: return "holds a control byte";
    case LOCAL_NAME_NOT_COMPOSED: return "is not in composed form";
    case LOCAL_NAME_TOO_LONG: return "is too long to put in composed form";
    }
    return "not supported";
}

std::string PrintableName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const size_t length = byte < kFirstNonAscii ? (IsControlByte(byte) ? 0 : 1) : ValidSequenceLength(name.substr(i));
        // A backslash is escaped too, so a name that holds the text \x41 cannot pass for an
        // escaped byte.
        if (length == 0 || byte == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
            // Only one byte is skipped, so valid text right after a bad byte is kept as it is.
            ++i;
            continue;
        }
        out.append(name.substr(i, length));
        i += length;
    }
    return out;
}

namespace {

bool IsUncomposedTwin(const std::string& name, std::string_view composed) {
    // A name already in composed form is never its own twin.
    if (CheckLocalName(name) != LOCAL_NAME_NOT_COMPOSED) return false;
    std::string converted;
    return SyncUTF8ToNFC(name, converted) == 0 && converted == composed;
}

// The whole directory read, for a name with too many spellings to look up.
bool ReadForUncomposedTwin(int dir_fd, std::string_view composed, std::string* actual) {
    // A stream of its own (a duplicated descriptor would share the
    // caller's reading position).
    UniqueFd own(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return false;
    UniqueDir dir(fdopendir(own.get()));
    if (!dir) return false;
    // Released only after fdopendir succeeds, because the stream then owns the descriptor.
    own.release();
    while (const struct dirent* entry = readdir(dir.get())) {
        // The entries "." and ".." are plain ASCII, so they are never twins.
        const std::string name(entry->d_name);
        if (!IsUncomposedTwin(name, composed)) continue;
        if (actual != nullptr) *actual = name;
        return true;
    }
    return false;
}

}  // namespace

bool FindUncomposedTwin(int dir_fd, std::string_view composed, std::string* actual) {
    std::vector<std::string> present;
    if (!FindOtherSpellings(dir_fd, composed, present)) return ReadForUncomposedTwin(dir_fd, composed, actual);
    for (const std::string& name : present) {
        if (!IsUncomposedTwin(name, composed)) continue;
        // The first matching spelling wins.
        if (actual != nullptr) *actual = name;
        return true;
    }
    return false;
}
