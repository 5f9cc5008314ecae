// sync-test-certs DIR: writes a test authority and certificates for
// 127.0.0.1 into DIR (which must exist), for trying the TLS modes by hand.
// Never use them for anything else: the keys sit beside the certificates.
#include "TestCertificates.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sync-test-certs DIR\n");
        return 2;
    }
    if (!WriteTestCertificateSet(argv[1])) {
        fprintf(stderr, "sync-test-certs: cannot write the certificates into %s\n", argv[1]);
        return 1;
    }
    const TestCertificateSet set(argv[1]);
    printf("ca_file=%s\nserver certificate %s, key %s\n", set.ca.c_str(), set.server_cert.c_str(),
           set.server_key.c_str());
    return 0;
}
