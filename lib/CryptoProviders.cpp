#include "CryptoProviders.h"

#include <openssl/provider.h>

#include <mutex>

namespace {

struct LegacyCrypto {
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* standard = nullptr;
    bool loaded = false;
    EVP_CIPHER* blowfish_cfb = nullptr;
};

// The one place that holds the library's process-wide state of ours (the
// sanitizer runs name it as such).
const LegacyCrypto& LoadLegacyCryptoOnce() {
    static std::once_flag once;
    static LegacyCrypto crypto;
    std::call_once(once, [] {
        crypto.legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        crypto.standard = OSSL_PROVIDER_load(nullptr, "default");
        crypto.loaded = crypto.legacy != nullptr && crypto.standard != nullptr;
        if (crypto.loaded) crypto.blowfish_cfb = EVP_CIPHER_fetch(nullptr, "BF-CFB", nullptr);
    });
    return crypto;
}

}  // namespace

bool EnsureLegacyCrypto() { return LoadLegacyCryptoOnce().loaded; }

const EVP_CIPHER* BlowfishCfbCipher() { return LoadLegacyCryptoOnce().blowfish_cfb; }
