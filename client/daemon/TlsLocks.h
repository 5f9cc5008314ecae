// Lock hooks for the TLS library. OpenSSL 3 locks for itself and ignores
// the hooks, but installing them keeps older libraries thread-safe too.
#pragma once

#include <memory>
#include <mutex>

// One mutex per lock number of the library.
extern std::unique_ptr<std::mutex[]> global_locks;

void my_locking_callback(int mode, int n, const char* file, int line);
unsigned long my_thread_id_callback();

// Initialises the library and installs the hooks; RemoveTlsLocks undoes it.
void InstallTlsLocks();
void RemoveTlsLocks();
