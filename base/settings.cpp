// The settings reader: finds zovo.rc, applies the defaults, parses it line by
// line into ServerSettings, the access tables and the group table's configured
// fields, and then applies the limits that keep the values usable.
#include "base/settings.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/posting_rules.h"
#include "base/settings_table.h"
#include "base/state.h"
#include "base/users_file.h"
#include "platform/password.h"
#include "platform/files.h"
#include "platform/net.h"

ServerSettings settings;
uint32_t login_groups;
AddressRange allowed_hosts[MAX_ALLOWED_HOSTS + 1];
int allowed_host_count;
AddressRange reject_list[MAX_REJECTS];
int reject_count;
AddressRange group_access_list[MAX_GROUP_ACCESS + 1];
int group_access_count;
ExpireTime expire_times[MAX_EXPIRE_TIMES];
int expire_time_count;
GroupDescription group_descriptions[MAX_DESCRIPTIONS];
int group_description_count;
int settings_ignored;
int settings_mended;
bool users_file_unreadable;

namespace {

// Lines are read in pieces of at most this many characters; each piece is a
// line of its own.
constexpr int LINE_LIMIT = 2047;
constexpr int32_t NEVER_EXPIRE = 2147483647;

// The table of groups, handed over by its owner.
const GroupTableAccess* groups = nullptr;
constexpr int MAX_PATTERN_PART = 12;  // first three parts of an octet pattern

// Host tokens counted on user lines so far; decides how allowed_hosts is closed.
int user_line_hosts;

// The directory the settings file was found in (the root before any root:
// line), for the relative paths of the file.
char settings_directory[sizeof ServerSettings::root];

// ---- scanf-like reading -------------------------------------------------

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_space(const char* p) {
    while (is_space(*p)) p++;
    return p;
}

// Reads a decimal integer the way "%d" does: white space, an optional sign,
// at least one digit. Values beyond the int range saturate instead of
// wrapping (*saturated, when given, says so). Advances p past the number
// only on success.
bool scan_int(const char*& p, int* out, bool* saturated = nullptr) {
    const char* s = skip_space(p);
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    if (!is_digit(*s)) return false;
    long long value = 0;
    while (is_digit(*s)) {
        if (value <= 2147483648LL) value = value * 10 + (*s - '0');
        s++;
    }
    if (negative) value = -value;
    if (saturated) *saturated = value > 2147483647LL || value < -2147483648LL;
    if (value > 2147483647LL) value = 2147483647LL;
    if (value < -2147483648LL) value = -2147483648LL;
    *out = static_cast<int>(value);
    p = s;
    return true;
}

// Reads one white-space delimited token the way "%s" does. The token is cut
// to size - 1 characters; *length (when given) receives its full length.
bool scan_token(const char*& p, char* token, size_t size, size_t* length = nullptr) {
    const char* s = skip_space(p);
    if (*s == '\0') return false;
    const char* end = s;
    while (*end != '\0' && !is_space(*end)) end++;
    size_t n = static_cast<size_t>(end - s);
    size_t kept = n < size - 1 ? n : size - 1;
    memcpy(token, s, kept);
    token[kept] = '\0';
    if (length) *length = n;
    p = end;
    return true;
}

// Copies src into dst (size bytes), cut to size - 1 characters.
void copy_cut(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The text after key when the line begins with it (case-sensitive), or null.
const char* after_key(const char* line, const char* key) {
    size_t n = strlen(key);
    return strncmp(line, key, n) == 0 ? line + n : nullptr;
}

// ---- console messages for lines and tokens the reader drops ---------------

void report_ignored(const char* why, const char* line) {
    settings_ignored++;
    char text[LINE_LIMIT + 200];
    snprintf(text, sizeof text, "zovo.rc: ignored line (%s): %s", why, line);
    report_message(text);
}

void report_token(const char* token, const char* what, const char* line) {
    settings_ignored++;
    char text[2 * LINE_LIMIT + 400];
    snprintf(text, sizeof text, "zovo.rc: host %s %s: %s", token, what, line);
    report_message(text);
}

// A host token that parse_host_pattern refused: what is wrong with it where
// it says (problem), and what follows for the line (consequence).
void report_bad_host(const char* token, const char* problem, const char* consequence, const char* line) {
    char what[200];
    snprintf(what, sizeof what, "%s; %s", problem != nullptr ? problem : "does not parse or resolve",
             consequence);
    report_token(token, what, line);
}

// A %user token naming no user defined so far: it gives nobody anything.
void report_unknown_user(const char* token, const char* line) {
    settings_ignored++;
    char text[2 * LINE_LIMIT + 200];
    snprintf(text, sizeof text, "zovo.rc: %s names no user of an earlier pass: line: %s", token, line);
    report_message(text);
}

// Copies value into field (size bytes), cutting it with a message when it is
// longer than the field holds.
void store_text(char* field, size_t size, const char* value, const char* line) {
    size_t n = strlen(value);
    if (n >= size) {
        n = size - 1;
        settings_mended++;
        char text[LINE_LIMIT + 200];
        snprintf(text, sizeof text, "zovo.rc: value cut to %zu characters: %s", n, line);
        report_message(text);
    }
    memcpy(field, value, n);
    field[n] = '\0';
}

// Reports a value the reader moved into its limits.
void report_mended(const char* key, int old, int now) {
    settings_mended++;
    char text[160];
    snprintf(text, sizeof text, "zovo.rc: %s %d is outside its limits; using %d", key, old, now);
    report_message(text);
}

// ---- the keys of the settings table ---------------------------------------

// Every key handler gets the text after the key's colon and the whole line;
// it returns false when the value does not fit the key's format.
using KeyHandler = bool (*)(const char* value, const char* line);

struct KeyRule {
    const char* key;
    KeyHandler apply;
};

template <char (ServerSettings::*Field)[513]>
bool set_pattern(const char* p, const char* line) {
    char value[LINE_LIMIT + 1];
    if (!scan_token(p, value, sizeof value)) return false;
    store_text(settings.*Field, sizeof(settings.*Field), value, line);
    return true;
}

bool set_root(const char* p, const char* line) {
    char value[LINE_LIMIT + 1];
    if (!scan_token(p, value, sizeof value)) return false;
    store_text(settings.root, sizeof settings.root, value, line);
    size_t n = strlen(settings.root);
    if (n > 0 && settings.root[n - 1] == '/') settings.root[n - 1] = '\0';
    return true;
}

bool set_hostname(const char* p, const char*) {
    char value[LINE_LIMIT + 1];
    if (!scan_token(p, value, sizeof value)) return false;
    copy_cut(host_name, sizeof host_name, value);  // cut to 40 characters
    return true;
}

bool set_cache_size(const char* p, const char*) {
    int v[3];
    for (int& n : v)
        if (!scan_int(p, &n)) return false;
    for (int i = 0; i < 3; i++) settings.cache_size[i] = v[i];
    return true;
}

// "pass: name password". The password is plain or a crypt(3) hash. A name
// or password longer than MAX_SECRET_LENGTH drops the line: cutting it would
// let a shorter password in, or shift the rest of the name into the
// password. A hash of a form no check takes keeps the user (so group lines
// naming it read as meant) but no login can match it.
bool add_user(const char* p, const char*) {
    char name[LINE_LIMIT + 1], password[LINE_LIMIT + 1];
    size_t name_len, password_len;
    if (!scan_token(p, name, sizeof name, &name_len)) return false;
    if (!scan_token(p, password, sizeof password, &password_len)) return false;
    if (name_len > MAX_SECRET_LENGTH || password_len > MAX_SECRET_LENGTH) {
        // Shown without its password, which the console must not carry.
        char shown[80];
        snprintf(shown, sizeof shown, "pass: %.40s%s ...", name, name_len > 40 ? "..." : "");
        report_ignored("user name or password longer than 255 bytes", shown);
        return true;
    }
    if (password_form(password) == PasswordForm::unknown_hash) {
        settings_ignored++;
        char text[LINE_LIMIT + 400];
        snprintf(text, sizeof text, "zovo.rc: user %s: %s; this user cannot log in", name,
                 unknown_hash_reason(password));
        report_message(text);
    }
    user_table.add(name, name_len, password, password_len);
    return true;
}

// Reads the users file at path where its users_file: line stands, so that
// group and user: lines after it may name its users. A file that cannot be
// read leaves the users of the last read that could (none at start, which
// read_settings then refuses).
void take_users_file(const char* path) {
    UsersFileRead read = read_users_file(path);
    char text[sizeof settings.users_file + 200];
    if (!read.readable) {
        users_file_unreadable = true;
        settings_ignored++;
        if (users_file_ever_read())
            snprintf(text, sizeof text, "users_file %s cannot be read; keeping the %d users read before", path,
                     kept_file_user_count());
        else
            snprintf(text, sizeof text, "users_file %s cannot be read", path);
        report_message(text);
    } else {
        settings_ignored += read.broken + read.unusable;
        snprintf(text, sizeof text, "users_file %s: %d users, %d lines dropped", path, read.users, read.broken);
        report_message(text);
    }
    add_kept_file_users();
}

// "users_file: path". A relative path is taken from the directory the
// settings file was found in; the field holds the path so made. A path too
// long for the field is refused whole: cut, it would name another file.
bool set_users_file(const char* p, const char* line) {
    char value[LINE_LIMIT + 1];
    if (!scan_token(p, value, sizeof value)) return false;
    std::string path = value;
    if (value[0] != '/' && settings_directory[0] != '\0') path = std::string(settings_directory) + "/" + value;
    if (path.size() >= sizeof settings.users_file) {
        report_ignored("users_file path longer than 512 characters", line);
        return true;
    }
    memcpy(settings.users_file, path.c_str(), path.size() + 1);
    take_users_file(settings.users_file);
    return true;
}

// The keys whose values are text (paths, names) and the pass: lines; the
// numeric and flag keys are the rows of SETTING_ROWS (base/settings_table.h).
// No key is the beginning of another, so the order does not matter.
const KeyRule KEY_RULES[] = {
    {"root:", set_root},
    {"logfile:", set_pattern<&ServerSettings::logfile>},
    {"con2file:", set_pattern<&ServerSettings::con2file>},
    {"hostname:", set_hostname},
    {"pass:", add_user},
    {"tls_cert:", set_pattern<&ServerSettings::tls_cert>},
    {"tls_key:", set_pattern<&ServerSettings::tls_key>},
    {"users_file:", set_users_file},
};

// ---- user, reject, expire and port lines -----------------------------------

void set_user_bit(UserEntry& u, int group) {
    u.group_bitmap[group / 8] |= static_cast<unsigned char>(1u << (group % 8));
}

// "user: host-or-%user ...". Every host token counts as a user-line host,
// also one that fails: a typo must close the server, not open it to everyone.
void read_user_line(const char* p, const char* line) {
    char token[LINE_LIMIT + 1];
    while (scan_token(p, token, sizeof token)) {
        if (token[0] == '%') {
            int user = find_user(token + 1);
            if (user >= 0)
                user_table[user].all_groups = 1;
            else
                report_unknown_user(token, line);
            continue;
        }
        user_line_hosts++;
        AddressRange range;
        const char* problem;
        if (!parse_host_pattern(token, &range, &problem))
            report_bad_host(token, problem, "it admits no address", line);
        else if (allowed_host_count >= MAX_ALLOWED_HOSTS)
            report_token(token, "dropped: more than 512 allowed hosts", line);
        else
            allowed_hosts[allowed_host_count++] = range;
    }
}

void read_reject_line(const char* p, const char* line) {
    char token[LINE_LIMIT + 1];
    while (scan_token(p, token, sizeof token)) {
        AddressRange range;
        const char* problem;
        if (!parse_host_pattern(token, &range, &problem))
            report_bad_host(token, problem, "not rejected", line);
        else if (reject_count >= MAX_REJECTS)
            report_token(token, "dropped: more than 256 rejected hosts", line);
        else
            reject_list[reject_count++] = range;
    }
}

// "listen: address ...": the addresses to listen on, added to those of
// earlier listen: lines. A token that is no address is reported and left
// out; a line with none usable still counts, so that the start fails
// instead of listening everywhere.
void read_listen_line(const char* p, const char* line) {
    if (settings.listen_count < 0) settings.listen_count = 0;
    char token[LINE_LIMIT + 1];
    while (scan_token(p, token, sizeof token)) {
        NetAddress address;
        char text[2 * LINE_LIMIT + 200];
        if (!net_parse_ip(token, &address)) {
            snprintf(text, sizeof text, "zovo.rc: listen address %s is not an IPv4 or IPv6 address: %s",
                     token, line);
        } else if (settings.listen_count >= MAX_LISTEN_ADDRESSES) {
            snprintf(text, sizeof text, "zovo.rc: listen address %s dropped: more than %d addresses: %s",
                     token, MAX_LISTEN_ADDRESSES, line);
        } else {
            // Named twice, listened on once (a second socket could not bind).
            bool named = false;
            for (int i = 0; i < settings.listen_count; i++)
                named = named || memcmp(settings.listen_addresses[i].bytes, address.bytes, 16) == 0;
            if (!named) settings.listen_addresses[settings.listen_count++] = address;
            continue;
        }
        settings_ignored++;
        report_message(text);
    }
}

// "expire:seconds hh:mm ..." replaces the interval and every daily time.
bool read_expire_line(const char* p, const char* line) {
    int seconds;
    if (!scan_int(p, &seconds)) return false;
    settings.expire = seconds;
    expire_time_count = 0;
    for (;;) {
        const char* q = p;
        int hour, minute;
        if (!scan_int(q, &hour) || *q != ':') break;
        q++;
        if (!scan_int(q, &minute)) break;
        p = q;
        if (expire_time_count >= MAX_EXPIRE_TIMES) {
            report_ignored("more than 24 expire times; the rest dropped", line);
            break;
        }
        expire_times[expire_time_count++] = ExpireTime{0, hour, minute};
    }
    return true;
}

bool read_port_line(const char* p) {
    int v;
    if (!scan_int(p, &v)) return false;
    settings.port = static_cast<uint16_t>(static_cast<unsigned>(v));
    if (v != settings.port) report_mended("port", v, settings.port);
    return true;
}

// "description: group text". A later line for the same group replaces the
// earlier one; a group that is never defined is reported when the file ends.
void read_description_line(const char* p, const char* line) {
    char name[LINE_LIMIT + 1];
    if (!scan_token(p, name, sizeof name)) {
        report_ignored("no group name", line);
        return;
    }
    p = skip_space(p);
    size_t n = strlen(p);
    while (n > 0 && is_space(p[n - 1])) n--;
    if (n == 0) {
        report_ignored("no description text", line);
        return;
    }
    if (strlen(name) > 32) {
        report_ignored("group name longer than 32 characters", line);
        return;
    }
    GroupDescription* d = nullptr;
    for (int i = 0; i < group_description_count && d == nullptr; i++)
        if (strcasecmp(group_descriptions[i].group, name) == 0) d = &group_descriptions[i];
    if (d == nullptr) {
        if (group_description_count >= MAX_DESCRIPTIONS) {
            report_ignored("more than 32 descriptions", line);
            return;
        }
        d = &group_descriptions[group_description_count++];
        copy_cut(d->group, sizeof d->group, name);
    }
    if (n > MAX_DESCRIPTION_TEXT) {
        n = MAX_DESCRIPTION_TEXT;
        settings_mended++;
        char text[LINE_LIMIT + 200];
        snprintf(text, sizeof text, "zovo.rc: description cut to %d characters: %s", MAX_DESCRIPTION_TEXT,
                 line);
        report_message(text);
    }
    memcpy(d->text, p, n);
    d->text[n] = '\0';
}

// ---- group lines ------------------------------------------------------------

// "name id max-age [host-or-%user ...]". Returns false without effect when
// the line is not of that form; reports and drops a line that would corrupt
// the table.
bool read_group_line(const char* line) {
    const char* p = line;
    char name[LINE_LIMIT + 1];
    int id, age;
    if (!scan_token(p, name, sizeof name) || !scan_int(p, &id) || !scan_int(p, &age)) return false;
    if (groups->count() >= MAX_GROUPS) {
        report_ignored("more than 32 groups", line);
        return true;
    }
    // The id is printed as four hex digits in every Message-ID and resolved
    // back to the group; out of range or repeated ids would mix groups up.
    if (id < 0 || id > 65535) {
        report_ignored("group id outside 0..65535", line);
        return true;
    }
    if (groups->id_taken(id)) {
        report_ignored("group id used by an earlier group", line);
        return true;
    }
    // Each group's run needs at least its closing entry (host tokens leave
    // room for it, so this holds unless the table sizes change).
    if (group_access_count >= MAX_GROUP_ACCESS) {
        report_ignored("group access list full", line);
        return true;
    }

    const int group = groups->count();
    const int32_t access_start = group_access_count;

    bool restricted = false;
    char token[LINE_LIMIT + 1];
    while (scan_token(p, token, sizeof token)) {
        restricted = true;  // every token counts, also one that fails or is dropped
        if (token[0] == '%') {
            int user = find_user(token + 1);
            if (user >= 0)
                set_user_bit(user_table[user], group);
            else
                report_unknown_user(token, line);
            continue;
        }
        AddressRange range;
        const char* problem;
        if (!parse_host_pattern(token, &range, &problem)) {
            report_bad_host(token, problem, "it admits no address", line);
            continue;
        }
        // Keep one entry free for this run's end marker and one for each
        // group that may still follow, so every group keeps a closed run.
        int reserved = 1 + (MAX_GROUPS - 1 - group);
        if (group_access_count + 1 + reserved > MAX_GROUP_ACCESS) {
            report_token(token, "dropped: group access list full", line);
            continue;
        }
        group_access_list[group_access_count++] = range;
        if (allowed_host_count < MAX_ALLOWED_HOSTS)
            allowed_hosts[allowed_host_count++] = range;
        else
            report_token(token, "not added to the allowed hosts: more than 512", line);
    }
    group_access_list[group_access_count++] = restricted ? END_MARKER : EVERY_ADDRESS;
    groups->add(name, id, age == 0 ? NEVER_EXPIRE : age, access_start);
    return true;
}

// "posters: group host-or-%user ...": who may post into a group that has its
// own posting rule. It comes after its group's line (and after the pass:
// lines of its users); a line for an unknown group, or a second line for one
// group, is reported and left out, so a rule is always one visible line.
// Tokens read as on group lines; a token that fails admits nobody, and a
// line without tokens leaves the group read-only. Its hosts may connect, as
// a group line's do.
void read_posters_line(const char* p, const char* line) {
    char name[LINE_LIMIT + 1];
    if (!scan_token(p, name, sizeof name)) {
        report_ignored("no group", line);
        return;
    }
    const int group = groups->find(name);
    if (group < 0 || group >= MAX_GROUPS) {
        report_ignored("no such group on an earlier line", line);
        return;
    }
    PostingRule& rule = posting_rules[group];
    if (rule.present) {
        report_ignored("the group has a posters: line already", line);
        return;
    }
    rule = PostingRule{true, posting_host_count, 0};
    char token[LINE_LIMIT + 1];
    while (scan_token(p, token, sizeof token)) {
        if (token[0] == '%') {
            int user = find_user(token + 1);
            if (user < 0)
                report_unknown_user(token, line);
            else
                user_table[user].post_bitmap[group / 8] |= static_cast<unsigned char>(1u << (group % 8));
            continue;
        }
        AddressRange range;
        const char* problem;
        if (!parse_host_pattern(token, &range, &problem)) {
            report_bad_host(token, problem, "it admits no poster", line);
            continue;
        }
        if (posting_host_count >= MAX_POSTING_HOSTS) {
            report_token(token, "dropped: more than 256 posting hosts", line);
            continue;
        }
        posting_hosts[posting_host_count++] = range;
        rule.count++;
        if (allowed_host_count < MAX_ALLOWED_HOSTS)
            allowed_hosts[allowed_host_count++] = range;
        else
            report_token(token, "not added to the allowed hosts: more than 512", line);
    }
}

// ---- the rows of the settings table -------------------------------------------

// Reads the value of one row of SETTING_ROWS from p, the text after its key.
// Returns false when the value does not fit the key's form; a RANGED value
// outside the row's range (one beyond the int range too) is reported and the
// earlier value kept. Every read starts by reading each row's initial value
// through here.
bool read_row_value(const SettingRow& row, const char* p, const char* line) {
    switch (row.kind) {
        case SettingKind::EXPIRE:
            return read_expire_line(p, line);
        case SettingKind::PORT:
            return read_port_line(p);
        case SettingKind::CACHE_SIZE:
            return set_cache_size(p, line);
        case SettingKind::RANGED: {
            int v;
            bool saturated;
            if (!scan_int(p, &v, &saturated)) return false;
            if (v < row.lo || v > row.hi) {
                report_ignored(row.message, line);
            } else if (saturated) {
                // Beyond the int range, yet saturated into a range that
                // ends there: as far outside the range as any other.
                char why[80];
                snprintf(why, sizeof why, "%.*s outside %d..%d", static_cast<int>(strlen(row.key) - 1), row.key,
                         row.lo, row.hi);
                report_ignored(why, line);
            } else {
                (settings.*row.field).store(v);
            }
            return true;
        }
        case SettingKind::NUMBER:
        case SettingKind::RAISED:
        case SettingKind::CLAMPED: {
            int v;
            if (!scan_int(p, &v)) return false;
            (settings.*row.field).store(v);
            return true;
        }
    }
    return false;
}

// Moves the value of a RAISED, CLAMPED or EXPIRE row into its limits after
// the last line, with a message when it changes.
void mend_row_value(const SettingRow& row) {
    if (row.field == nullptr) return;
    Setting& field = settings.*row.field;
    const int old = field;
    if (row.kind == SettingKind::RAISED && old < row.lo) {
        report_mended(row.message, old, row.lo);
        field = row.lo;
    } else if (row.kind == SettingKind::EXPIRE && old >= 1 && old < row.lo) {
        report_mended(row.message, old, row.lo);
        field = row.lo;
    } else if (row.kind == SettingKind::CLAMPED && (old < row.lo || old > row.hi)) {
        const int now = std::clamp(old, row.lo, row.hi);
        char text[160];
        snprintf(text, sizeof text, "zovo.rc: %s %d is outside %d..%d; using %d", row.message, old, row.lo,
                 row.hi, now);
        settings_mended++;
        report_message(text);
        field = now;
    }
}

// ---- one read ----------------------------------------------------------------

void set_defaults() {
    settings.logfile[0] = '\0';
    settings.con2file[0] = '\0';
    for (const SettingRow& row : setting_rows()) read_row_value(row, row.initial, row.initial);
    settings.tls_cert[0] = '\0';
    settings.tls_key[0] = '\0';
    settings.users_file[0] = '\0';
    settings.listen_count = -1;
    memset(settings.listen_addresses, 0, sizeof settings.listen_addresses);

    user_table.clear();
    users_file_unreadable = false;
    memset(allowed_hosts, 0, sizeof allowed_hosts);
    allowed_host_count = 0;
    memset(reject_list, 0, sizeof reject_list);
    reject_count = 0;
    memset(expire_times, 0, sizeof expire_times);
    expire_time_count = 0;
    memset(group_access_list, 0, sizeof group_access_list);
    group_access_list[0] = END_MARKER;  // no group's run starts here
    group_access_count = 1;
    groups->clear();
    clear_posting_rules();
    user_line_hosts = 0;
}

// One line (a piece of at most LINE_LIMIT characters, its newline removed).
void parse_line(const char* line) {
    if (line[0] == '#') return;

    for (const KeyRule& rule : KEY_RULES) {
        if (const char* value = after_key(line, rule.key)) {
            if (!rule.apply(value, line)) report_ignored("value does not fit the key", line);
            return;
        }
    }
    for (const SettingRow& row : setting_rows()) {
        if (const char* value = after_key(line, row.key)) {
            if (!read_row_value(row, value, line)) report_ignored("value does not fit the key", line);
            return;
        }
    }
    if (const char* p = after_key(line, "user:")) {
        if (*skip_space(p) != '\0')
            read_user_line(p, line);
        else
            report_ignored("no hosts or users", line);
        return;
    }
    if (const char* p = after_key(line, "reject:")) {
        if (*skip_space(p) != '\0')
            read_reject_line(p, line);
        else
            report_ignored("no hosts", line);
        return;
    }
    if (const char* p = after_key(line, "listen:")) {
        if (*skip_space(p) != '\0')
            read_listen_line(p, line);
        else
            report_ignored("no addresses", line);
        return;
    }
    if (const char* p = after_key(line, "posters:")) {
        read_posters_line(p, line);
        return;
    }
    if (const char* p = after_key(line, "description:")) {
        read_description_line(p, line);
        return;
    }
    // Blank lines say nothing; any other line that is no setting and no group
    // is most likely a misspelt key.
    if (!read_group_line(line) && *skip_space(line) != '\0') report_ignored("not a setting or a group", line);
}

}  // namespace

void set_group_table(const GroupTableAccess* table) { groups = table; }

void fit_cache_size(int counts[3]) {
    int* c = counts;
    for (int i = 0; i < 3; i++)
        if (c[i] < CACHE_MIN_SHARE) c[i] = CACHE_MIN_SHARE;
    long long sum = static_cast<long long>(c[0]) + c[1] + c[2];
    if (sum <= CACHE_MAX_SLOTS) return;
    long long total = 0;
    int largest = 0;
    for (int i = 0; i < 3; i++) {
        c[i] = static_cast<int>(c[i] * static_cast<long long>(CACHE_MAX_SLOTS) / sum);
        if (c[i] < CACHE_MIN_SHARE) c[i] = CACHE_MIN_SHARE;
        total += c[i];
        if (c[i] > c[largest]) largest = i;
    }
    if (total > CACHE_MAX_SLOTS) c[largest] -= static_cast<int>(total - CACHE_MAX_SLOTS);
}

namespace {

// The header cache indexes its entries with 16-bit numbers, so the three
// counts may add up to at most CACHE_MAX_SLOTS: counts outside fit_cache_size
// are mended and reported.
void cap_cache_size() {
    int* c = settings.cache_size;
    for (int i = 0; i < 3; i++)
        if (c[i] < CACHE_MIN_SHARE) {
            report_mended("cache_size count", c[i], CACHE_MIN_SHARE);
            c[i] = CACHE_MIN_SHARE;
        }
    long long sum = static_cast<long long>(c[0]) + c[1] + c[2];
    if (sum <= CACHE_MAX_SLOTS) return;
    char text[160];
    snprintf(text, sizeof text, "zovo.rc: cache_size %d %d %d exceeds %d in all;", c[0], c[1], c[2],
             CACHE_MAX_SLOTS);
    fit_cache_size(c);
    size_t n = strlen(text);
    snprintf(text + n, sizeof text - n, " using %d %d %d", c[0], c[1], c[2]);
    settings_mended++;
    report_message(text);
}

// The TLS keys hang together: a certificate needs its key and the other way
// round, and a TLS port needs both. Such a mistake is reported (and --check
// fails) but kept, so that the start refuses to run in clear instead of
// quietly leaving TLS out. Without a pair there is nothing to offer and
// nothing to insist on; with one, STARTTLS and AUTHINFO-only-under-TLS are
// on unless set.
void finish_tls() {
    auto problem = [](const char* text) {
        settings_ignored++;
        char line[200];
        snprintf(line, sizeof line, "zovo.rc: %s", text);
        report_message(line);
    };
    bool cert = settings.tls_cert[0] != '\0', key = settings.tls_key[0] != '\0';
    if (cert && !key) problem("tls_cert: without tls_key: (both or neither)");
    if (key && !cert) problem("tls_key: without tls_cert: (both or neither)");
    if (settings.tls_port != 0 && !(cert && key)) problem("tls_port: needs tls_cert: and tls_key:");
    if (settings.tls_port != 0 && settings.tls_port == settings.port)
        problem("tls_port: is the same as port:");
    for (Setting* s : {&settings.starttls, &settings.tls_auth_only}) {
        if (*s == -1)
            *s = cert && key ? 1 : 0;
        else if (*s != 0 && !(cert && key)) {
            settings_mended++;
            report_message(s == &settings.starttls
                               ? "zovo.rc: starttls: needs tls_cert: and tls_key:; using 0"
                               : "zovo.rc: tls_auth_only: needs tls_cert: and tls_key:; using 0");
            *s = 0;
        }
    }
}

// Closes the tables after the last line and applies the limits. Returns the
// number of groups taken.
int finish_read() {
    // Without any host on a user line every address may connect.
    if (user_line_hosts > 0) {
        allowed_hosts[allowed_host_count++] = END_MARKER;
    } else {
        allowed_hosts[0] = EVERY_ADDRESS;
        if (allowed_host_count == 0) allowed_host_count = 1;
    }
    // Users allowed all groups may read every group that is open to all.
    for (int g = 0; g < groups->count(); g++) {
        if (!same_rule(group_access_list[groups->access_start(g)], EVERY_ADDRESS)) continue;
        for (int i = 0; i < user_count; i++)
            if (user_table[i].all_groups) set_user_bit(user_table[i], g);
    }

    login_groups = 0;
    for (int i = 0; i < user_count; i++)
        for (int g = 0; g < MAX_GROUPS; g++)
            if ((user_table[i].group_bitmap[g / 8] >> (g % 8)) & 1) login_groups |= 1u << g;

    // Descriptions of groups that no line defines would never be shown.
    for (int i = 0; i < group_description_count; i++) {
        if (groups->find(group_descriptions[i].group) >= 0) continue;
        char line[sizeof(GroupDescription) + 32];
        snprintf(line, sizeof line, "description: %.32s %.255s", group_descriptions[i].group,
                 group_descriptions[i].text);
        report_ignored("no such group", line);
    }

    for (const SettingRow& row : setting_rows()) mend_row_value(row);
    settings_generation++;
    if (settings.sock_nagle == 0 || settings.sock_bloking == 0) {
        if (settings.sock_select == 0)
            report_mended("sock_select (needed by sock_nagle:0 or sock_bloking:0)", 0, 1);
        settings.sock_select = 1;
    }
    cap_cache_size();
    finish_tls();
    return groups->count();
}

// Drops the newline (and a CR before it) from a line; white space at the end
// never changes what a key or token reads.
void strip_line_end(char* line) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
}

// Whether a line holds a byte that no setting can contain: NUL and the other
// control bytes but TAB, CR, LF and ESC (a CR anywhere is white space here;
// ESC shifts a description written in a 7-bit Japanese encoding).
bool has_control_byte(const char* line, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != 0x1B) || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

bool tls_configured() { return settings.tls_cert[0] != '\0' && settings.tls_key[0] != '\0'; }

int parse_settings_text(const char* text, size_t length) {
    settings_ignored = 0;
    settings_mended = 0;
    memset(group_descriptions, 0, sizeof group_descriptions);
    group_description_count = 0;
    // The root of the moment is the settings file's directory (a root: line
    // changes it only from here on).
    copy_cut(settings_directory, sizeof settings_directory, settings.root);
    set_defaults();
    // Pieces as fgets with a LINE_LIMIT + 1 buffer takes them: up to and
    // including the newline, or LINE_LIMIT characters.
    char line[LINE_LIMIT + 1];
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        size_t n = 0;
        size_t rest = static_cast<size_t>(end - p);
        while (n < LINE_LIMIT && n < rest && p[n] != '\n') n++;
        if (n < LINE_LIMIT && n < rest && p[n] == '\n') n++;
        memcpy(line, p, n);
        line[n] = '\0';
        p += n;
        if (has_control_byte(line, n)) {
            // Shown with each control byte as "?": the console gets the line
            // without the byte itself.
            for (size_t i = 0; i < n; i++)
                if (has_control_byte(line + i, 1)) line[i] = '?';
            strip_line_end(line);
            report_ignored("control byte", line);
            continue;
        }
        strip_line_end(line);
        parse_line(line);
    }
    return finish_read();
}

int parse_settings_text(const char* text) { return parse_settings_text(text, strlen(text)); }

bool read_settings_file(FILE* f, std::string* text) {
    text->clear();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
        if (text->size() + n > SETTINGS_FILE_LIMIT) return false;
        text->append(buf, n);
    }
    return ferror(f) == 0;
}

FILE* open_settings_file(char* found, size_t size) {
    FILE* f = nullptr;
    if (settings_path[0] != '\0') {
        directory_of(settings.root, sizeof settings.root, settings_path);
        f = fopen(settings_path, "r");
        if (f) snprintf(found, size, "%s", settings_path);
    }
    if (!f) {
        if (!current_directory(settings.root, sizeof settings.root)) settings.root[0] = '\0';
        f = fopen("zovo.rc", "r");
        if (f) snprintf(found, size, "zovo.rc");
    }
    if (!f) {
        directory_of(settings.root, sizeof settings.root, module_path);
        char path[sizeof settings.root + 16];
        snprintf(path, sizeof path, "%s/zovo.rc", settings.root);
        f = fopen(path, "r");
        if (f) snprintf(found, size, "%s", path);
    }
    return f;
}

const char* group_description(const char* name) {
    for (int i = 0; i < group_description_count; i++)
        if (strcasecmp(group_descriptions[i].group, name) == 0) return group_descriptions[i].text;
    return nullptr;
}

void read_settings() {
    char found[1024];
    FILE* f = open_settings_file(found, sizeof found);
    if (!f) fatal_error("設定ファイルがありません");

    std::string text;
    bool whole = read_settings_file(f, &text);
    fclose(f);
    // Never a start on part of the file: the groups and rules after the cut
    // would be missing without a word.
    if (!whole) fatal_error("zovo.rc: longer than 1048576 bytes or unreadable; not read");
    if (parse_settings_text(text.data(), text.size()) == 0) fatal_error("設定ファイルの設定が足りません");
    // At start a users file that cannot be read stops the server: its users
    // would all be refused. A restart goes on with the users read before.
    static bool started = false;
    if (users_file_unreadable && !started) fatal_error("users_file cannot be read: not started");
    started = true;
}

bool parse_octet_pattern(const char* part, int* low, int* high) {
    if (is_digit(part[0])) {
        int n = 0;
        for (const char* s = part; is_digit(*s); s++) {
            n = n * 10 + (*s - '0');
            if (n > 255) return false;
        }
        *low = *high = n;
        return true;
    }
    if (part[0] == '*') {
        *low = 0;
        *high = 255;
        return true;
    }
    if (part[0] == '[') {
        const char* p = part + 1;
        int a, b;
        if (!scan_int(p, &a) || *p != '-') return false;
        p++;
        if (!scan_int(p, &b)) return false;
        // A reversed range would read as an end marker and cut the list short.
        if (a < 0 || b > 255 || a > b) return false;
        *low = a;
        *high = b;
        return true;
    }
    return false;
}

bool same_rule(const AddressRange& a, const AddressRange& b) {
    if (a.ipv6 != b.ipv6) return false;
    if (!a.ipv6) return a.low == b.low && a.high == b.high;
    return a.prefix_bits == b.prefix_bits && memcmp(a.prefix, b.prefix, sizeof a.prefix) == 0;
}

namespace {

// A prefix length after the "/" of token: one to three decimal digits, at
// most limit. -1 otherwise.
int prefix_length(const char* digits, int limit) {
    size_t n = strlen(digits);
    if (n == 0 || n > 3) return -1;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit(digits[i])) return -1;
        bits = bits * 10 + (digits[i] - '0');
    }
    return bits <= limit ? bits : -1;
}

// Splits "address/bits" at its slash into address (a buffer of LINE_LIMIT + 1)
// and returns the text after it, or null when there is no slash.
const char* split_prefix(const char* token, char* address) {
    copy_cut(address, LINE_LIMIT + 1, token);
    char* slash = strchr(address, '/');
    if (slash == nullptr) return nullptr;
    *slash = '\0';
    return token + (slash - address) + 1;
}

// An IPv6 address or prefix (the token holds a colon, which no other form does).
bool parse_ipv6_rule(const char* token, AddressRange* range, const char** problem) {
    char address[LINE_LIMIT + 1];
    const char* bits_text = split_prefix(token, address);
    NetAddress a;
    if (strchr(address, ':') == nullptr || !net_parse_ip(address, &a)) {
        *problem = "is not an IPv6 address or prefix";
        return false;
    }
    int bits = 128;
    if (bits_text != nullptr && (bits = prefix_length(bits_text, 128)) < 0) {
        *problem = "has no IPv6 prefix length 0..128 after its /";
        return false;
    }
    *range = EVERY_ADDRESS;
    range->prefix_bits = static_cast<unsigned char>(bits);
    for (int i = 0; i < 16; i++) {
        int kept = std::clamp(bits - 8 * i, 0, 8);
        range->prefix[i] = static_cast<unsigned char>(a.bytes[i] & (0xFF00 >> kept));
    }
    return true;
}

// An IPv4 prefix, "a.b.c.d/bits": the octet box that it is.
bool parse_ipv4_prefix(const char* token, const char* bits_text, AddressRange* range, const char** problem) {
    char address[LINE_LIMIT + 1];
    split_prefix(token, address);
    NetAddress a;
    if (strchr(address, ':') != nullptr || !net_parse_ip(address, &a)) {
        *problem = "is not an IPv4 address (four decimal octets) before its /";
        return false;
    }
    int bits = prefix_length(bits_text, 32);
    if (bits < 0) {
        *problem = "has no IPv4 prefix length 0..32 after its /";
        return false;
    }
    unsigned char low[4], high[4];
    for (int i = 0; i < 4; i++) {
        int kept = std::clamp(bits - 8 * i, 0, 8);
        unsigned char mask = static_cast<unsigned char>(0xFF00 >> kept);
        low[i] = a.bytes[12 + i] & mask;
        high[i] = static_cast<unsigned char>(low[i] | ~mask);
    }
    *range = AddressRange{};
    memcpy(&range->low, low, 4);
    memcpy(&range->high, high, 4);
    return true;
}

}  // namespace

bool parse_host_pattern(const char* token, AddressRange* range, const char** problem) {
    const char* ignored;
    if (problem == nullptr) problem = &ignored;
    *problem = nullptr;
    if (strchr(token, ':') != nullptr) return parse_ipv6_rule(token, range, problem);
    char address[LINE_LIMIT + 1];
    if (const char* bits = split_prefix(token, address))
        return parse_ipv4_prefix(token, bits, range, problem);
    *range = AddressRange{};
    uint32_t addr;
    if (net_parse_address(token, &addr)) {
        range->low = range->high = addr;
        return true;
    }
    if (!is_digit(token[0])) {
        if (!net_resolve(token, &addr)) return false;
        range->low = range->high = addr;
        return true;
    }
    // An octet pattern: four parts at dots, the last one the rest of the token.
    unsigned char low[4], high[4];
    const char* p = token;
    for (int i = 0; i < 4; i++) {
        char part[LINE_LIMIT + 1];
        if (i < 3) {
            const char* dot = strchr(p, '.');
            if (!dot || dot - p > MAX_PATTERN_PART) return false;
            size_t n = static_cast<size_t>(dot - p);
            memcpy(part, p, n);
            part[n] = '\0';
            p = dot + 1;
        } else {
            copy_cut(part, sizeof part, p);
        }
        int lo, hi;
        if (!parse_octet_pattern(part, &lo, &hi)) return false;
        low[i] = static_cast<unsigned char>(lo);
        high[i] = static_cast<unsigned char>(hi);
    }
    // First octet in the lowest-addressed byte, as in every address word.
    memcpy(&range->low, low, 4);
    memcpy(&range->high, high, 4);
    return true;
}
