/*
 * Gives the TLS library one mutex per lock number and the two callbacks it may call, installed
 * after initialisation and removed before the mutexes are freed.
 */
#include "TlsLocks.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>

std::unique_ptr<std::mutex[]> global_locks;

namespace {
int g_lock_count = 0;
}

void my_locking_callback(int mode, int n, const char*, int) {
    // Numbers outside the array are ignored, and so is every number once RemoveTlsLocks has zeroed
    // the count.
    if (n < 0 || n >= g_lock_count) return;
    if (mode & CRYPTO_LOCK) {
        global_locks[n].lock();
    } else {
        global_locks[n].unlock();
    }
}

unsigned long my_thread_id_callback() { return static_cast<unsigned long>(pthread_self()); }

void InstallTlsLocks() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    g_lock_count = CRYPTO_num_locks();
    // At least one mutex, even when the library reports no locks.
    global_locks = std::make_unique<std::mutex[]>(g_lock_count > 0 ? g_lock_count : 1);
    CRYPTO_set_id_callback(my_thread_id_callback);
    CRYPTO_set_locking_callback(my_locking_callback);
}

void RemoveTlsLocks() {
    // The callbacks are cleared before the array is freed.
    CRYPTO_set_id_callback(nullptr);
    CRYPTO_set_locking_callback(nullptr);
    global_locks.reset();
    g_lock_count = 0;
}
