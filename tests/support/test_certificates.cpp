// Test certificates through the TLS library's own API: quicker than the
// openssl command and present wherever the library is.
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

// Builds throwaway TLS certificate and key files through OpenSSL calls. make_test_pair makes the
// leaf key, an authority key when chained and a second key of the leaf's type when mismatched. A
// chained run makes the self-signed authority first, then the leaf signed by the authority's key;
// otherwise the leaf signs itself. write_pem puts the results in PEM files, and every object is
// freed at the end whatever happened; any failure is reported with ADD_FAILURE and leaves the
// returned paths empty.
EVP_PKEY* make_key(bool rsa) {
    return rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
               : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// Adds one extension given in OpenSSL's configuration syntax, with issuer and subject set in the
// context; false when the text cannot be parsed or the add fails.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext keeps its own copy, so the local extension is freed either way.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key named cn, signed by signer (issuer's certificate, or
// itself when issuer is null).
X509* make_certificate(EVP_PKEY* key, const std::string& cn, long from_days, long until_days, bool authority,
                       X509* issuer, EVP_PKEY* signer) {
    X509* cert = X509_new();
    if (!cert) return nullptr;
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER INTEGER positive: a first byte 0xC5 becomes 0x45.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_set_version(cert, 2);
    X509_time_adj_ex(X509_getm_notBefore(cert), static_cast<int>(from_days), 0, nullptr);
    // The extra 3600 seconds put the end one hour past the whole days: with until_days 30 the
    // certificate ends 30 days and an hour from now.
    X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(until_days), 3600, nullptr);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zovo tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    // With a null issuer the issuer name is the certificate's own subject, making it self-signed.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* issuing = issuer ? issuer : cert;
    bool ok = true;
    if (authority) {
        ok = add_extension(cert, issuing, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert, issuing, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string names = "DNS:" + cn + ",DNS:localhost,IP:127.0.0.1";
        ok = add_extension(cert, issuing, NID_basic_constraints, "CA:FALSE") &&
             add_extension(cert, issuing, NID_subject_alt_name, names.c_str());
    }
    // X509_sign returns the signature length, 0 on failure; a failed extension also discards the
    // certificate.
    if (!ok || X509_sign(cert, signer, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool write_pem(const std::string& path, X509* first, X509* second, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // Only key files get mode 0600, set before the key is written.
    if (key) fchmod(fileno(f), 0600);
    bool ok = true;
    if (first) ok = ok && PEM_write_X509(f, first) == 1;
    if (second) ok = ok && PEM_write_X509(f, second) == 1;
    if (key) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose is checked too, since buffered PEM data may fail only when it is flushed.
    return fclose(f) == 0 && ok;
}

}  // namespace

TestPair make_test_pair(const std::string& dir, const std::string& name, const TestPairOptions& o) {
    TestPair pair;
    EVP_PKEY* key = make_key(o.rsa);
    // The authority key is always EC, whatever o.rsa says.
    EVP_PKEY* ca_key = o.chained ? make_key(false) : nullptr;
    EVP_PKEY* other_key = o.mismatched ? make_key(o.rsa) : nullptr;
    X509* ca = o.chained && ca_key
                   ? make_certificate(ca_key, "zovo test authority", -2, 3650, true, nullptr, ca_key)
                   : nullptr;
    // The leaf is made only when its key exists and, for a chain, the authority certificate was
    // made.
    X509* cert = key && (!o.chained || ca)
                     ? make_certificate(key, o.common_name, o.valid_from_days, o.valid_until_days, false, ca,
                                        o.chained ? ca_key : key)
                     : nullptr;
    bool ok = cert && (!o.mismatched || other_key);
    std::string cert_path = dir + "/" + name + ".crt", key_path = dir + "/" + name + ".key",
                ca_path = dir + "/" + name + "-ca.crt";
    if (ok)
        ok = write_pem(cert_path, cert, ca, nullptr) &&
             write_pem(key_path, nullptr, nullptr, o.mismatched ? other_key : key);
    if (ok && ca) ok = write_pem(ca_path, ca, nullptr, nullptr);
    if (ok) {
        pair.cert = cert_path;
        pair.key = key_path;
        if (ca) pair.ca = ca_path;
    } else {
        ADD_FAILURE() << "could not make the test certificate " << name;
    }
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(other_key);
    return pair;
}
