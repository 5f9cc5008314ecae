// Certificates for tests, made with the TLS library at run time so that no
// key is ever kept in the tree: a test authority, certificates it issues,
// and self-signed ones. EC P-256 keys, SHA-256 signatures, PEM files.
#pragma once

#include <string>
#include <vector>

struct CertificateRequest {
    std::string common_name = "sync test";
    // Subject alternative names.
    std::vector<std::string> ip_addresses;
    std::vector<std::string> dns_names;
    // Validity, in days from now: [not_before_days, not_after_days].
    int not_before_days = -1;
    int not_after_days = 30;
};

class TestAuthority {
public:
    TestAuthority();
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // Makes the authority's key and certificate and writes the
    // certificate to |certificate_path|. False when the library fails.
    bool Create(const std::string& name, const std::string& certificate_path);
    // Issues a certificate for |request| into |certificate_path| with its key
    // in |key_path| (mode 0600).
    bool Issue(const CertificateRequest& request, const std::string& certificate_path, const std::string& key_path);

private:
    struct State;
    State* state_;
};

// A self-signed certificate that is not an authority.
bool WriteSelfSigned(const CertificateRequest& request, const std::string& certificate_path, const std::string& key_path);

// The set the tests use, in |dir|: ca.pem; server.pem/.key for 127.0.0.1;
// expired.pem/.key; other-ip.pem/.key for 10.9.9.9; named.pem/.key for the
// host name sync.test (and 127.0.0.1 nowhere); self-signed.pem/.key for
// 127.0.0.1. False when any of them cannot be made.
bool WriteTestCertificateSet(const std::string& dir);

// The files of that set.
struct TestCertificateSet {
    explicit TestCertificateSet(const std::string& dir);
    std::string ca;
    std::string server_cert, server_key;
    std::string expired_cert, expired_key;
    std::string other_ip_cert, other_ip_key;
    std::string named_cert, named_key;
    std::string self_signed_cert, self_signed_key;
};

constexpr const char* kTestCertHostName = "sync.test";
constexpr const char* kTestCertOtherIp = "10.9.9.9";
