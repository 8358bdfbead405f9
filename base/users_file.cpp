// Reading the users file into a store of its own that outlives a settings
// read, so a restart can fall back to it.
#include "base/users_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/state.h"
#include "base/users.h"
#include "platform/password.h"

namespace {

// The pairs point into this object's own texts, so dropping or replacing kept leaves any
// user_table entries added from it pointing at freed blocks; the table must be rebuilt first.
struct KeptUsers {
    TextStore texts;
    std::vector<std::pair<const char*, const char*>> users;  // name, hash
};

// Stays null until a parse has finished and is then swapped in whole, so a file that cannot be
// read leaves the earlier users in place.
std::unique_ptr<KeptUsers> kept;
bool ever_read = false;

void report_line(const char* path, int number, const char* why, const char* line, size_t length) {
    // Shown cut and with control bytes as "?": the console gets no bytes of
    // the file that could upset it. The hash is never shown.
    char shown[81];
    size_t n = 0;
    // Copying stops at the first colon so no byte of the hash reaches the console, and at 80 bytes
    // so the NUL still fits; "alice:$2y$..." is shown as "alice".
    for (size_t i = 0; i < length && n + 1 < sizeof shown && line[i] != ':'; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        shown[n++] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    shown[n] = '\0';
    char text[400];
    snprintf(text, sizeof text, "%s: line %d (%s): %s", path, number, why, shown);
    report_message(text);
}

// What is wrong with one line, or null when it is a usable user.
const char* line_problem(const char* line, size_t length, size_t* colon_at) {
    // The first colon splits the line, so any later colons belong to the hash.
    const char* colon = static_cast<const char*>(memchr(line, ':', length));
    if (colon == nullptr) return "no colon between name and hash; line dropped";
    // For "bob:xyz" (length 7) the colon is at 3, giving a name of 3 bytes and a hash of 7 - 3 - 1
    // = 3.
    size_t name_length = static_cast<size_t>(colon - line);
    size_t hash_length = length - name_length - 1;
    *colon_at = name_length;
    if (name_length == 0) return "empty name; line dropped";
    if (hash_length == 0) return "empty hash; line dropped";
    if (name_length > MAX_SECRET_LENGTH) return "name longer than 255 bytes; line dropped";
    if (hash_length > MAX_SECRET_LENGTH) return "hash longer than 255 bytes; line dropped";
    // Scans the whole line, name and hash alike, so a space on either side drops it.
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c <= 0x20 || c == 0x7F) return "white space or control byte; line dropped";
    }
    return nullptr;
}

}  // namespace

UsersFileRead parse_users_text(const char* text, size_t length, const char* path) {
    UsersFileRead result;
    result.readable = true;
    auto next = std::make_unique<KeptUsers>();
    const char* p = text;
    const char* end = text + length;
    // Blank and comment lines still advance number, so reported line numbers match the file.
    for (int number = 1; p < end; number++) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = eol != nullptr ? eol : end;
        const char* line = p;
        size_t n = static_cast<size_t>(line_end - line);
        p = eol != nullptr ? eol + 1 : end;
        // Drops a trailing CR, so files with CRLF line ends read the same as LF ones.
        if (n > 0 && line[n - 1] == '\r') n--;
        if (n == 0 || line[0] == '#') continue;
        size_t colon = 0;
        if (const char* why = line_problem(line, n, &colon)) {
            result.broken++;
            report_line(path, number, why, line, n);
            continue;
        }
        const char* name = next->texts.keep(line, colon);
        const char* hash = next->texts.keep(line + colon + 1, n - colon - 1);
        if (password_form(hash) != PasswordForm::hashed) {
            // Kept, so that group lines naming the user still read as meant,
            // but no password can match it.
            result.unusable++;
            char why[300];
            snprintf(why, sizeof why, "%s; this user cannot log in",
                     password_form(hash) == PasswordForm::plain ? "not a hash" : unknown_hash_reason(hash));
            report_line(path, number, why, line, n);
        }
        next->users.emplace_back(name, hash);
    }
    result.users = static_cast<int>(next->users.size());
    // Swapped in only here, after the whole text has been read.
    kept = std::move(next);
    ever_read = true;
    return result;
}

UsersFileRead read_users_file(const char* path) {
    UsersFileRead result;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return result;
    std::string text;
    char buf[65536];
    bool whole = true;
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
        // Checked before appending: a file past the limit leaves readable false and nothing kept
        // changes.
        if (text.size() + n > USERS_FILE_LIMIT) {
            whole = false;
            break;
        }
        text.append(buf, n);
    }
    // A read error counts as an unreadable file in the same way.
    whole = whole && ferror(f) == 0;
    fclose(f);
    if (!whole) return result;
    return parse_users_text(text.data(), text.size(), path);
}

int add_kept_file_users() {
    if (!kept) return 0;
    // The table gets the pointers into kept's store, not copies, so they stay valid only while
    // this kept set does.
    for (const auto& [name, hash] : kept->users) user_table.add_kept(name, hash);
    return static_cast<int>(kept->users.size());
}

int kept_file_user_count() { return kept ? static_cast<int>(kept->users.size()) : 0; }
bool users_file_ever_read() { return ever_read; }

void forget_file_users() {
    kept.reset();
    ever_read = false;
}

size_t kept_file_user_bytes() {
    if (!kept) return 0;
    // Uses capacity, so slots reserved but not yet filled are counted too.
    return kept->texts.bytes() + kept->users.capacity() * sizeof kept->users[0];
}
