// Certificates and keys made while the tests run (never kept in the tree):
// a valid self-signed pair, one that has expired, one that expires soon, a
// certificate with another key than its own, a chain issued by a test
// authority.
#pragma once

#include <string>

struct TestPairOptions {
    std::string common_name = "news.test";  // also a DNS name of the certificate, beside localhost
    long valid_from_days = -1;              // start of validity, days from now
    long valid_until_days = 365;            // its end, days from now (plus an hour, so a
                                            // whole number of days is left for a while)
    bool mismatched = false;                // the key file holds a key of its own
    bool chained = false;                   // issued by a test authority; its certificate follows in the file
    bool rsa = false;                       // an RSA 2048 key instead of an EC P-256 one
};

struct TestPair {
    std::string cert;  // PEM certificate (the chain behind it when chained)
    std::string key;   // PEM private key, unencrypted, mode 0600
    std::string ca;    // the authority's certificate when chained, else ""
};

// Writes <dir>/<name>.crt and <dir>/<name>.key. Fails the running test (and
// returns empty paths) when the library cannot make them.
TestPair make_test_pair(const std::string& dir, const std::string& name, const TestPairOptions& options = {});

// The usual cases by name.
inline TestPair valid_pair(const std::string& dir, const std::string& cn = "news.test") {
    TestPairOptions o;
    o.common_name = cn;
    return make_test_pair(dir, "valid-" + cn, o);
}
inline TestPair expired_pair(const std::string& dir) {
    TestPairOptions o;
    o.valid_from_days = -30;
    o.valid_until_days = -2;
    return make_test_pair(dir, "expired", o);
}
inline TestPair expiring_pair(const std::string& dir, long days) {
    TestPairOptions o;
    o.valid_until_days = days;
    return make_test_pair(dir, "expiring", o);
}
inline TestPair mismatched_pair(const std::string& dir) {
    TestPairOptions o;
    o.mismatched = true;
    return make_test_pair(dir, "mismatched", o);
}
