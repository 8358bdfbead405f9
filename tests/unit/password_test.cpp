// Password checks against each stored form: plain passwords compared whole,
// hashes of the forms the server takes checked through libcrypt, fields of
// other forms never matching; the gate that bounds checks running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/password.h"

namespace {

// Made with the system's libcrypt for the password "secret".
const char* const YESCRYPT = "$y$j9T$3EzjRz1aokiUcwRQ3T7t51$nNWd3fzMGgl2lSBrRqxKA9TgOPvFv.Bravatwj6tDO6";
// Each constant below is a stored password field, checked by the cases in the first test against
// the password "secret".
const char* const BCRYPT_2B = "$2b$05$tdTw3Y5n.uxUs10252QGNOctT.X72dCX5xFxoPzZ.c8cJp09EbRvK";
const char* const SHA512 =
    "$6$yu.hFzD/460QcHdc$XBSg7flC3ek6bRbiJ4CshJyXqGXBvwat5hS.wwBvn8KhyUB33dyZrnNJEqONiuJgifJUq.9szQzs8Xkiwq7jt0";
// As htpasswd -B writes it (password "secret").
const char* const BCRYPT_2Y = "$2y$05$1hsBpF8iEPbq3FVxsGdLj.sNyWxQVPDgoTlnAN/UabLEs3aH8uk36";

// Passes the offered bytes with their length, not as a C string, so an offered password holding a
// NUL (the "sec\0ret" case) reaches verify_password whole. The stored field goes as a C string.
bool check(const std::string& offered, const std::string& stored) {
    return verify_password(offered.data(), offered.size(), stored.c_str());
}

// Each case checks two things: how password_form sorts the stored field, and whether the offered
// password matches it. A truncated hash or a form the server does not take is sorted unknown_hash
// and matches nothing, even "secret". A plain field that only starts with "$" still counts as
// plain.
TEST(Password, each_stored_form_takes_exactly_its_password) {
    // With 255 bytes, the plain cases show that a password this long matches whole and that one
    // more byte offered fails.
    const std::string long_plain(255, 'p');
    struct Case {
        const char* what;
        std::string stored;
        PasswordForm form;
        std::string offered;
        bool matches;
    } cases[] = {
        {"plain", "secret", PasswordForm::plain, "secret", true},
        {"plain, other case", "secret", PasswordForm::plain, "Secret", false},
        {"plain, longer offered", "secret", PasswordForm::plain, "secretX", false},
        {"plain, shorter offered", "secret", PasswordForm::plain, "secre", false},
        {"plain, empty offered", "secret", PasswordForm::plain, "", false},
        {"plain, 255 bytes", long_plain, PasswordForm::plain, long_plain, true},
        {"plain, 255 bytes, one more offered", long_plain, PasswordForm::plain, long_plain + "p", false},
        {"plain, past the 16th byte", "0123456789abcdef", PasswordForm::plain, "0123456789abcdefEXTRA", false},
        {"plain, NUL inside the offered", "secret", PasswordForm::plain, std::string("sec\0ret", 7), false},
        {"plain that merely begins with $", "$ecret", PasswordForm::plain, "$ecret", true},
        {"yescrypt", YESCRYPT, PasswordForm::hashed, "secret", true},
        {"yescrypt, wrong", YESCRYPT, PasswordForm::hashed, "secreT", false},
        {"yescrypt, longer", YESCRYPT, PasswordForm::hashed, "secret1", false},
        {"yescrypt, empty offered", YESCRYPT, PasswordForm::hashed, "", false},
        {"bcrypt $2b$", BCRYPT_2B, PasswordForm::hashed, "secret", true},
        {"bcrypt $2b$, wrong", BCRYPT_2B, PasswordForm::hashed, "secrets", false},
        {"bcrypt $2y$ (htpasswd -B)", BCRYPT_2Y, PasswordForm::hashed, "secret", true},
        {"sha512-crypt", SHA512, PasswordForm::hashed, "secret", true},
        {"sha512-crypt, wrong", SHA512, PasswordForm::hashed, "", false},
        {"the hash itself offered", YESCRYPT, PasswordForm::hashed, YESCRYPT, false},
        {"truncated yescrypt", std::string(YESCRYPT).substr(0, 40), PasswordForm::unknown_hash, "secret", false},
        {"truncated sha512-crypt", std::string(SHA512).substr(0, 30), PasswordForm::unknown_hash, "secret",
         false},
        {"md5-crypt", "$1$abcdefgh$0123456789abcdefghijkl", PasswordForm::unknown_hash, "secret", false},
        {"htpasswd's $apr1$", "$apr1$abc$def", PasswordForm::unknown_hash, "secret", false},
    };
    // SCOPED_TRACE labels any failing expectation with the case's name, so one failure among two
    // dozen cases can be found.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(password_form(c.stored.c_str()), c.form);
        EXPECT_EQ(check(c.offered, c.stored), c.matches);
    }
}

// Two hashes of the same password must differ, which shows a fresh salt each time, and each must
// still verify on its own.
TEST(Password, made_hashes_are_yescrypt_salted_afresh_and_verify) {
    const std::string a = make_password_hash("correct horse", 13);
    const std::string b = make_password_hash("correct horse", 13);
    // rfind with position 0 only tests for the prefix, so a 0 result means the hash starts with
    // "$y$".
    ASSERT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(password_form(a.c_str()), PasswordForm::hashed);
    EXPECT_TRUE(check("correct horse", a));
    EXPECT_TRUE(check("correct horse", b));
    EXPECT_FALSE(check("correct horse!", a));
    // The literal "a\0b" is passed with length 3, so the NUL reaches the hasher. It refuses such a
    // password by returning an empty string.
    EXPECT_EQ(make_password_hash("a\0b", 3), "");
}

// secrets_equal compares the full length of both sides. A difference in the last of
// MAX_SECRET_LENGTH bytes, or a length off by one, gives false. Two empty secrets are equal.
TEST(Password, secrets_compare_whole_up_to_the_limit) {
    const std::string max(MAX_SECRET_LENGTH, 'x');
    EXPECT_TRUE(secrets_equal(max.c_str(), max.size(), max.c_str(), max.size()));
    EXPECT_FALSE(secrets_equal(max.c_str(), max.size(), max.c_str(), max.size() - 1));
    std::string last = max;
    last.back() = 'y';
    EXPECT_FALSE(secrets_equal(max.c_str(), max.size(), last.c_str(), last.size()));
    EXPECT_TRUE(secrets_equal("", 0, "", 0));
    EXPECT_FALSE(secrets_equal("", 0, "a", 1));
    const std::string over(MAX_SECRET_LENGTH + 5, 'x');
    // Past the limit even identical secrets are unequal, so a secret longer than MAX_SECRET_LENGTH
    // can never match.
    EXPECT_FALSE(secrets_equal(over.c_str(), over.size(), over.c_str(), over.size()));
}

// Many hash checks at once: never more than the limit run together, and
// every one is answered.
TEST(Password, hash_checks_run_at_most_the_limit_at_once) {
    // The process-wide limit is saved here and restored at the end, so later tests run with the
    // limit they expect.
    const int limit = password_check_limit();
    set_password_check_limit(2);
    // The first reading of the peak is discarded. The one taken after the threads then reflects
    // only these eight checks.
    password_check_peak();
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // matched is atomic because all eight threads may increment it at once.
            if (check("secret", SHA512)) matched++;
        });
    for (auto& t : threads) t.join();
    // Exactly 2 shows both halves of the rule: the checks never exceeded the limit, and the gate
    // did let two overlap.
    EXPECT_EQ(password_check_peak(), 2);
    set_password_check_limit(limit);
    EXPECT_EQ(matched, 8);
}

}  // namespace
