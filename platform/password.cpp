// Password checks and hashes through the system's libcrypt (crypt_rn,
// crypt_gensalt_rn, crypt_checksalt), and the gate that bounds how many
// hash checks run at once.
#include "platform/password.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace {

// The hash forms this server checks.
const char* const KNOWN_PREFIXES[] = {"$y$", "$2b$", "$2y$", "$6$"};

// The id of a "$id$..." field: its length up to the second "$" (0 if the
// field is not of that form).
size_t hash_id_length(const char* stored) {
    if (stored[0] != '$') return 0;
    size_t n = 1;
    while (isalnum(static_cast<unsigned char>(stored[n]))) n++;
    return n > 1 && stored[n] == '$' ? n + 1 : 0;
}

bool crypt_alphabet(const char* text) {
    for (const char* p = text; *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '/') return false;
    return true;
}

// Whether a hash of a known form is whole: its checksum after the last "$"
// has the length its method gives (a cut-off hash would pass the library's
// check of the setting, yet never match).
bool whole_hash(const char* stored) {
    const char* last = strrchr(stored, '$');
    size_t checksum = strlen(last + 1);
    if (!crypt_alphabet(last + 1)) return false;
    if (stored[1] == 'y') return checksum == 43;
    if (stored[1] == '6') return checksum == 86;
    return strlen(stored) == 60 && checksum == 53;  // bcrypt: "$2b$NN$", 22 salt, 31 checksum
}

bool known_prefix(const char* stored) {
    for (const char* p : KNOWN_PREFIXES)
        if (strncmp(stored, p, strlen(p)) == 0) return true;
    return false;
}

// Hash checks waiting and running. A check takes a turn in arrival order;
// at most limit run at once. Each waiter sleeps on its own condition, so a
// finished check wakes exactly the next one, not every waiter.
class CheckGate {
public:
    void enter() {
        std::unique_lock lock(mutex_);
        if (running_ < limit_ && queue_.empty()) {
            running_++;
            peak_ = std::max(peak_, running_);
            return;
        }
        Waiter me;
        queue_.push_back(&me);
        me.wake.wait(lock, [&] { return me.admitted; });
    }
    void leave() {
        std::lock_guard lock(mutex_);
        running_--;
        admit_locked();
    }
    void set_limit(int limit) {
        std::lock_guard lock(mutex_);
        limit_ = limit < 1 ? 1 : limit;
        admit_locked();
    }
    int limit() {
        std::lock_guard lock(mutex_);
        return limit_;
    }
    int take_peak() {
        std::lock_guard lock(mutex_);
        int peak = peak_;
        peak_ = running_;
        return peak;
    }

private:
    struct Waiter {
        std::condition_variable wake;
        bool admitted = false;
    };
    void admit_locked() {
        while (running_ < limit_ && !queue_.empty()) {
            Waiter* next = queue_.front();
            queue_.pop_front();
            running_++;
            peak_ = std::max(peak_, running_);
            next->admitted = true;
            next->wake.notify_one();
        }
    }
    std::mutex mutex_;
    std::deque<Waiter*> queue_;
    int running_ = 0;
    int peak_ = 0;  // most checks seen running at once
    // Two at a time keeps a core or more for readers on a small machine while
    // logins wait (a yescrypt check takes about 20 ms and a few MB).
    int limit_ = 2;
};

CheckGate gate;

struct GateTurn {
    GateTurn() { gate.enter(); }
    ~GateTurn() { gate.leave(); }
    GateTurn(const GateTurn&) = delete;
    GateTurn& operator=(const GateTurn&) = delete;
};

}  // namespace

PasswordForm password_form(const char* stored) {
    if (hash_id_length(stored) == 0) return PasswordForm::plain;
    if (!known_prefix(stored)) return PasswordForm::unknown_hash;
    return crypt_checksalt(stored) == CRYPT_SALT_OK && whole_hash(stored) ? PasswordForm::hashed
                                                                          : PasswordForm::unknown_hash;
}

const char* unknown_hash_reason(const char* stored) {
    if (!known_prefix(stored))
        return "hash of a form this server does not take (it takes $y$ yescrypt, $2b$ and $2y$ bcrypt, "
               "$6$ sha512-crypt)";
    return "hash cut short, damaged, or with a setting the system's libcrypt refuses";
}

bool secrets_equal(const char* a, size_t a_length, const char* b, size_t b_length) {
    if (a_length > MAX_SECRET_LENGTH + 1 || b_length > MAX_SECRET_LENGTH + 1) return false;
    // Every position up to the limit is read, past a string's end as 0 (its
    // first byte read and masked away), so the time depends on no length.
    unsigned diff = static_cast<unsigned>(a_length ^ b_length);
    for (size_t i = 0; i <= MAX_SECRET_LENGTH; i++) {
        size_t in_a = static_cast<size_t>(0) - static_cast<size_t>(i < a_length);
        size_t in_b = static_cast<size_t>(0) - static_cast<size_t>(i < b_length);
        unsigned char x = static_cast<unsigned char>(a[i & in_a] & static_cast<unsigned char>(in_a));
        unsigned char y = static_cast<unsigned char>(b[i & in_b] & static_cast<unsigned char>(in_b));
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

bool verify_password(const char* password, size_t length, const char* stored) {
    // crypt takes C strings: a password holding a NUL could only match
    // by being cut.
    if (memchr(password, '\0', length) != nullptr) return false;
    switch (password_form(stored)) {
    case PasswordForm::plain:
        return secrets_equal(password, length, stored, strlen(stored));
    case PasswordForm::unknown_hash:
        return false;
    case PasswordForm::hashed:
        break;
    }
    if (length > MAX_SECRET_LENGTH) return false;
    GateTurn turn;
    // 32 KB of work area: on the heap, never on a session's small stack, and
    // only while this check has its turn.
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof *data);
    std::string offered(password, length);
    const char* hash = crypt_rn(offered.c_str(), stored, data.get(), sizeof *data);
    bool equal = hash != nullptr && hash[0] != '*' && secrets_equal(hash, strlen(hash), stored, strlen(stored));
    explicit_bzero(data.get(), sizeof *data);
    explicit_bzero(offered.data(), offered.size());
    return equal;
}

void set_password_check_limit(int limit) { gate.set_limit(limit); }
int password_check_limit() { return gate.limit(); }
int password_check_peak() { return gate.take_peak(); }

std::string make_password_hash(const char* password, size_t length) {
    if (memchr(password, '\0', length) != nullptr) return "";
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0: the library's default cost; no random bytes given: it draws
    // them from the system itself.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    GateTurn turn;
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof *data);
    std::string offered(password, length);
    const char* hash = crypt_rn(offered.c_str(), setting, data.get(), sizeof *data);
    std::string result = hash != nullptr && hash[0] != '*' ? hash : "";
    explicit_bzero(data.get(), sizeof *data);
    explicit_bzero(offered.data(), offered.size());
    return result;
}
