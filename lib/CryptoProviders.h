// OpenSSL 3 keeps Blowfish in the legacy provider; loading it explicitly
// switches off the implicit default provider, so both are loaded together.
// They, and the Blowfish cipher fetched from them, are the process's for its
// whole life: the library frees them itself at exit.
#pragma once

#include <openssl/evp.h>

// Loads the legacy and default providers once per process. False if either
// cannot be loaded.
bool EnsureLegacyCrypto();

// Blowfish in 64-bit CFB mode, fetched once with the providers; null when
// they or it cannot be had. Never freed by the caller.
const EVP_CIPHER* BlowfishCfbCipher();
