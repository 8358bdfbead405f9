// Passwords: checking one offered by a client against the stored form (a
// plain password or a crypt(3) hash made by the system's libcrypt), and
// making a new hash. The only place that uses libcrypt.
#pragma once

#include <cstddef>
#include <string>

// Longest user name and longest password or hash the server keeps, in bytes.
constexpr size_t MAX_SECRET_LENGTH = 255;

// What a stored password field is.
enum class PasswordForm {
    plain,         // a password written as is
    hashed,        // a hash of a form verify_password can check
    unknown_hash,  // looks like "$id$..." but of no form this server takes
};

// The form of a stored field. A field that begins with "$", a short id of
// letters and digits and another "$" is a hash; of those, yescrypt ($y$),
// bcrypt ($2b$, $2y$) and sha512-crypt ($6$) with a setting the library
// accepts are checked, any other (md5-crypt, $apr1$, a damaged one) is
// unknown_hash. Anything else is a plain password.
PasswordForm password_form(const char* stored);

// Why a field of unknown_hash form cannot be used, for the settings check.
const char* unknown_hash_reason(const char* stored);

// Whether password (length bytes, any bytes but NUL) is the one stored.
// Plain fields are compared whole in a time that depends on neither
// content nor lengths; hashes are checked with libcrypt, with the work
// area on the heap, and at most a few at a time in the whole process (the
// others wait their turn), so many logins at once neither take all memory
// nor all processors. Never true for unknown_hash.
bool verify_password(const char* password, size_t length, const char* stored);

// How many hash checks may run at once (at least 1); for tests and benches.
void set_password_check_limit(int limit);
int password_check_limit();
// The most hash checks that ran at once since the last call.
int password_check_peak();

// A yescrypt hash of password with a fresh random salt, in the form
// verify_password takes; "" when the library cannot make one.
std::string make_password_hash(const char* password, size_t length);

// Whether two byte strings are equal, in a time that depends on neither
// their bytes nor their lengths (up to MAX_SECRET_LENGTH + 1; longer ones
// are never equal to a stored secret and are refused at once).
bool secrets_equal(const char* a, size_t a_length, const char* b, size_t b_length);
