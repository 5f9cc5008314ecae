/*
 * Routes one call to the pack, unpack, copy or check operation of copyfile_ops by the exact flag
 * value, after checking the paths that operation needs. Any other combination, even one with a
 * single extra bit, fails with ENOTSUP, and an allocation failure anywhere below comes back as -1
 * with ENOMEM.
 */
#include "copyfile_zevo.h"

#include "CopyfileOps.h"

#include <cerrno>
#include <new>

namespace {

constexpr uint32_t kPackFlags = COPYFILE_PACK | COPYFILE_XATTR;
constexpr uint32_t kUnpackFlags = COPYFILE_UNPACK | COPYFILE_XATTR;
constexpr uint32_t kCopyFlags = COPYFILE_XATTR;
constexpr uint32_t kCheckFlags = COPYFILE_CHECK | COPYFILE_XATTR;

// Sets errno and returns -1, the failure form that every operation shares.
int Fail(int err) {
    errno = err;
    return -1;
}

int Dispatch(const char* src, const char* dst, uint32_t flags, const Filter& filter) {
    if (!src) return Fail(EINVAL);
    // Check is tested before dst because it alone ignores dst, so a null dst is accepted only for
    // it.
    if (flags == kCheckFlags) return copyfile_ops::Check(src);
    if (!dst) return Fail(EINVAL);
    switch (flags) {
    case kPackFlags:
        return copyfile_ops::Pack(src, dst, filter);
    case kUnpackFlags:
        return copyfile_ops::Unpack(src, dst, filter);
    case kCopyFlags:
        return copyfile_ops::CopyAttributes(src, dst);
    default:
        return Fail(ENOTSUP);
    }
}

}  // namespace

// Nothing survives between calls, so the state argument carries nothing.
int copyfile_zevo(const char* src, const char* dst, copyfile_state_t /*state*/, uint32_t flags,
                  const Filter& filter) {
    try {
        return Dispatch(src, dst, flags, filter);
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}
