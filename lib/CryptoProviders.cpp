#include "CryptoProviders.h"

#include <openssl/provider.h>

#include <mutex>

bool EnsureLegacyCrypto() {
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] {
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        loaded = legacy != nullptr && standard != nullptr;
    });
    return loaded;
}
