/*
 * Generates test certificates with OpenSSL: a self-signed authority, leaf certificates it signs,
 * and a self-signed leaf, each with a fresh P-256 key, written as PEM files. TestAuthority keeps
 * the authority's key and certificate in its State between Create and Issue, so Create must run
 * first; Issue returns false while no certificate is held. NewCertificate fills in the fields
 * every certificate shares, and callers then set the issuer name and extensions and sign last,
 * since the signature covers everything set before it. WriteTestCertificateSet builds the whole
 * set in one directory and stops at the first failure.
 */
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

// Turns the day counts of CertificateRequest into seconds: not_after_days 365 gives 31,536,000
// seconds.
constexpr long kSecondsPerDay = 86400;
// A random serial of at most 63 bits, never negative.
constexpr int kSerialBits = 63;
// Owner read and write only, for private key files.
constexpr mode_t kKeyMode = 0600;

// Deleters that let unique_ptr free OpenSSL objects and close files on every early return.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(FILE* file) const { fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// Builds the extension from its text form. The context supplies issuer and subject, which values
// such as "hash" and "keyid" need to compute key identifiers. The extension built here is freed
// whether or not adding it succeeded.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) return false;
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

std::string AltNames(const CertificateRequest& request) {
    std::string names;
    for (const std::string& ip : request.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    for (const std::string& dns : request.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    return names;
}

// A certificate for |key| with |request|, not yet signed; the issuer name is
// set by the caller.
CertPtr NewCertificate(const CertificateRequest& request, EVP_PKEY* key) {
    CertPtr cert(X509_new());
    BIGNUM* serial = BN_new();
    // Version value 2 means X.509 v3, which extensions need. The && chain stops at the first
    // failing step; the serial is freed either way, and the certificate is dropped so that callers
    // get null.
    const bool ok = cert && serial && X509_set_version(cert.get(), 2) == 1 &&
                    BN_rand(serial, kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) &&
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.not_before_days * kSecondsPerDay) &&
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.not_after_days * kSecondsPerDay) &&
                    X509_set_pubkey(cert.get(), key) == 1 &&
                    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char*>(request.common_name.c_str()),
                                               -1, -1, 0) == 1;
    BN_free(serial);
    if (!ok) cert.reset();
    return cert;
}

bool WriteCertificate(X509* cert, const std::string& path) {
    // Opening with "w" replaces any file already at path.
    FilePtr file(fopen(path.c_str(), "w"));
    return file && PEM_write_X509(file.get(), cert) == 1;
}

bool WriteKey(EVP_PKEY* key, const std::string& path) {
    FilePtr file(fopen(path.c_str(), "w"));
    // The mode is narrowed right after the file is created, before the key is written into it.
    if (!file || chmod(path.c_str(), kKeyMode) != 0) return false;
    return PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// Leaf extensions: no authority, server use, the alternative names.
bool AddLeafExtensions(X509* cert, X509* issuer, const CertificateRequest& request) {
    const std::string names = AltNames(request);
    // CA:FALSE keeps the leaf from signing others; subjectAltName is left out when the request has
    // no IPs or DNS names.
    return AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth") &&
           (names.empty() || AddExtension(cert, issuer, NID_subject_alt_name, names));
}

}  // namespace

struct TestAuthority::State {
    KeyPtr key;
    CertPtr cert;
};

// state_ is owned here and deleted with the key and certificate it holds.
TestAuthority::TestAuthority() : state_(new State) {}

TestAuthority::~TestAuthority() { delete state_; }

// Makes a self-signed authority ending 365 days from now: its issuer name is its own subject,
// CA:TRUE allows certificate and CRL signing, and the subject key identifier is what Issue's
// authority key identifier refers to. The key stays in state_ for Issue to sign with.
bool TestAuthority::Create(const std::string& name, const std::string& certificate_path) {
    CertificateRequest request;
    request.common_name = name;
    request.not_after_days = 365;
    state_->key = NewKey();
    if (!state_->key) return false;
    state_->cert = NewCertificate(request, state_->key.get());
    if (!state_->cert) return false;
    X509* cert = state_->cert.get();
    return X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
           AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
           AddExtension(cert, cert, NID_subject_key_identifier, "hash") &&
           X509_sign(cert, state_->key.get(), EVP_sha256()) > 0 && WriteCertificate(cert, certificate_path);
}

bool TestAuthority::Issue(const CertificateRequest& request, const std::string& certificate_path,
                          const std::string& key_path) {
    if (!state_->cert) return false;
    KeyPtr key = NewKey();
    if (!key) return false;
    CertPtr cert = NewCertificate(request, key.get());
    // Names the authority's subject as issuer and signs with the authority's key; "keyid" takes
    // the identifier from the authority certificate given as issuer in the context.
    return cert && X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->cert.get())) == 1 &&
           AddLeafExtensions(cert.get(), state_->cert.get(), request) &&
           AddExtension(cert.get(), state_->cert.get(), NID_authority_key_identifier, "keyid") &&
           X509_sign(cert.get(), state_->key.get(), EVP_sha256()) > 0 &&
           WriteCertificate(cert.get(), certificate_path) && WriteKey(key.get(), key_path);
}

// Names itself as issuer and signs with its own key, so no authority vouches for it.
bool WriteSelfSigned(const CertificateRequest& request, const std::string& certificate_path, const std::string& key_path) {
    KeyPtr key = NewKey();
    if (!key) return false;
    CertPtr cert = NewCertificate(request, key.get());
    return cert && X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
           AddLeafExtensions(cert.get(), cert.get(), request) && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
           WriteCertificate(cert.get(), certificate_path) && WriteKey(key.get(), key_path);
}

TestCertificateSet::TestCertificateSet(const std::string& dir)
    : ca(dir + "/ca.pem"),
      server_cert(dir + "/server.pem"),
      server_key(dir + "/server.key"),
      expired_cert(dir + "/expired.pem"),
      expired_key(dir + "/expired.key"),
      other_ip_cert(dir + "/other-ip.pem"),
      other_ip_key(dir + "/other-ip.key"),
      named_cert(dir + "/named.pem"),
      named_key(dir + "/named.key"),
      self_signed_cert(dir + "/self-signed.pem"),
      self_signed_key(dir + "/self-signed.key") {}

bool WriteTestCertificateSet(const std::string& dir) {
    const TestCertificateSet set(dir);
    TestAuthority authority;
    CertificateRequest local;
    local.common_name = "127.0.0.1";
    local.ip_addresses = {"127.0.0.1"};
    CertificateRequest expired = local;
    expired.not_before_days = -30;
    expired.not_after_days = -1;
    CertificateRequest other = local;
    other.ip_addresses = {kTestCertOtherIp};
    CertificateRequest named;
    named.common_name = kTestCertHostName;
    named.dns_names = {kTestCertHostName};
    return authority.Create("sync test authority", set.ca) &&
           authority.Issue(local, set.server_cert, set.server_key) &&
           authority.Issue(expired, set.expired_cert, set.expired_key) &&
           authority.Issue(other, set.other_ip_cert, set.other_ip_key) &&
           authority.Issue(named, set.named_cert, set.named_key) &&
           WriteSelfSigned(local, set.self_signed_cert, set.self_signed_key);
}
