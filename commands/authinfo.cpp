// AUTHINFO USER and PASS: name a user of the user table and confirm it with
// its password; group access then follows that user's rights. Failures are
// answered 481, logged with the address and the name tried, and slowed per
// address (base/login_failures.h).
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/log_file.h"
#include "base/login_failures.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "commands/commands.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "connection/session_tls.h"

namespace {

// A connection is closed after this many failed passwords.
constexpr int MAX_CONNECTION_FAILURES = 5;

// Checked in place of a password when the name given is unknown, so that a
// reply for an unknown name takes as long as one for a known name with a
// hashed password. No password matches it.
const char DECOY_HASH[] = "$y$j9T$ih5TqxfyzcNBgnB8VPTeK0$UfrAgMQEDh1Zu0uFcBgcTIHZg7b2M6KWc2.Nz4Nlc99";

// The name as it may appear in a log line: printable ASCII but '"' and '\'
// as they are, every other byte as \xHH, so a name can neither break the
// line nor forge another.
std::string shown_name(const char* name) {
    std::string out;
    for (const char* p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c > 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// One line in the trace (level 1) and one in the connection log: the time,
// the client's address, what happened and the name. The failure lines are
// the ones a log watcher (fail2ban) matches.
void log_login(Session* s, const char* what) {
    char stamp[32];
    char address[CLIENT_ADDRESS_TEXT];
    format_log_time(stamp, sizeof stamp);
    client_address_text(s->client_addr, address);
    const std::string name = shown_name(s->auth_name);
    trace_client(1, s->client_addr, "%s %s %s user \"%s\"\n", what, stamp, address, name.c_str());
    if (FILE* f = open_log()) {
        fprintf(f, s->client_addr.is_v4() ? "%s [%16.16s] %s user \"%s\"\n" : "%s [%16s] %s user \"%s\"\n", stamp,
                address, what, name.c_str());
        fclose(f);
    }
}

// Waits ms before a password check, leaving the session when the server
// restarts or stops meanwhile (a restart must not wait for a slowed login).
void wait_turn(Session* s, long long ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (restart_requested || exit_requested || s->generation != settings_generation) disconnect(s);
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

// A password check let through by the failed-login table: it ends as a
// failure or not; a session that ends before it (a restart, a cut) ends it
// as no failure.
class CheckTurn {
public:
    explicit CheckTurn(const ClientAddress& addr) : addr_(addr) {}
    ~CheckTurn() {
        if (!ended_) login_checked(addr_, false, login_clock_ms());
    }
    CheckTurn(const CheckTurn&) = delete;
    CheckTurn& operator=(const CheckTurn&) = delete;
    void end(bool failed) {
        ended_ = true;
        login_checked(addr_, failed, login_clock_ms());
    }

private:
    const ClientAddress addr_;
    bool ended_ = false;
};

// A failed password (already counted for the address): logged, answered;
// the connection is closed after its fifth.
void refuse(Session* s, Reply reply) {
    log_login(s, "authinfo-fail");
    s->auth_failures++;
    send_reply(s, reply);
    if (s->auth_failures >= MAX_CONNECTION_FAILURES) disconnect(s);
}

// Reads the next white-space delimited word of a line from *p: its start
// and length (0 when the line has none).
size_t next_word(const char** p, const char** word) {
    const char* q = *p;
    while (*q == ' ' || *q == '\t') q++;
    *word = q;
    while (*q != ' ' && *q != '\t' && *q != '\r' && *q != '\n' && *q != '\0') q++;
    *p = q;
    return static_cast<size_t>(q - *word);
}

void authinfo_user(Session* s, const char* value, size_t length) {
    // Any earlier name that was not confirmed is forgotten, known or not.
    s->auth_state = -1;
    size_t kept = length < sizeof s->auth_name - 1 ? length : sizeof s->auth_name - 1;
    memcpy(s->auth_name, value, kept);
    s->auth_name[kept] = '\0';
    if (length > MAX_USER_TEXT) {
        s->auth_user = -1;
        send_reply(s, REPLY_AUTH_FAILED);
        return;
    }
    // An unknown name is answered alike, so names cannot be probed.
    s->auth_user = user_table.find(value, length);
    send_reply(s, REPLY_PASS_REQUIRED);
}

void authinfo_pass(Session* s, const char* value, size_t length) {
    const LoginTurn turn = login_turn(s->client_addr, login_clock_ms());
    if (turn.refused) {
        wait_turn(s, turn.wait_ms);
        login_failed(s->client_addr, login_clock_ms());
        refuse(s, REPLY_AUTH_TOO_MANY);
        return;
    }
    CheckTurn check(s->client_addr);
    if (turn.wait_ms > 0) wait_turn(s, turn.wait_ms);

    // The stored form is copied: the check runs without any lock, and the
    // table it came from may be rebuilt by a restart while it waits its turn.
    const int user = s->auth_user;
    std::string stored = user >= 0 ? user_table[user].password : DECOY_HASH;
    bool matched = false;
    if (s->auth_name[0] != '\0') {
        matched = password_matches(value, length, stored.c_str()) && user >= 0;
        if (s->generation != settings_generation) disconnect(s);
    }
    check.end(!matched);
    if (matched) {
        s->auth_state = 1;
        log_login(s, "authinfo-ok");
        send_reply(s, REPLY_AUTH_OK);
        return;
    }
    if (user >= 0 && (settings.req_pass & 2)) {
        log_login(s, "authinfo-fail");
        send_reply(s, REPLY_NO_PERMISSION);
        disconnect(s);
    }
    refuse(s, REPLY_AUTH_FAILED);
}

}  // namespace

// Where the settings keep passwords off connections in clear, AUTHINFO is
// refused there (483) before anything of the line is looked at; once a user
// is confirmed it is refused (502) and nothing changes. USER names a user
// and PASS confirms it: a wrong password, an unknown user and a password
// before any user are all answered 481 and grant nothing (in strict mode a
// wrong password for a known user ends the connection with 502).
void cmd_authinfo(Session* s) {
    if (!authinfo_allowed(s)) {
        send_reply(s, REPLY_NEEDS_TLS);
        return;
    }
    if (s->auth_state == 1) {
        send_reply(s, REPLY_UNAVAILABLE);
        return;
    }
    const char* p = s->line;
    const char* word;
    next_word(&p, &word);  // AUTHINFO itself
    const char* keyword;
    size_t keyword_length = next_word(&p, &keyword);
    const char* value;
    size_t value_length = next_word(&p, &value);
    if (keyword_length == 0 || value_length == 0) {
        send_reply(s, REPLY_WHAT);
        return;
    }
    if (keyword_length == 4 && strncasecmp(keyword, "user", 4) == 0)
        authinfo_user(s, value, value_length);
    else if (keyword_length == 4 && strncasecmp(keyword, "pass", 4) == 0)
        authinfo_pass(s, value, value_length);
    else
        send_reply(s, REPLY_WHAT);
}
