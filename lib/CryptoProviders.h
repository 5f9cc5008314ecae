// OpenSSL 3 keeps Blowfish in the legacy provider; loading it explicitly
// switches off the implicit default provider, so both are loaded together.
#pragma once

// Loads the legacy and default providers once per process. False if either
// cannot be loaded.
bool EnsureLegacyCrypto();
