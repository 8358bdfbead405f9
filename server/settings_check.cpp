// The settings check: the same reader as a start or a restart, then a plain
// account of the tables it built, for an administrator who has just edited
// zovo.rc.
#include "server/settings_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/posting_rules.h"
#include "base/settings.h"
#include "base/settings_table.h"
#include "base/state.h"
#include "base/users_file.h"
#include "platform/password.h"
#include "server/tls_setup.h"
#include "store/spool.h"

namespace {

// A host rule in the settings file's own notation: an IPv6 prefix as
// "address/length" ("/128" left out), an IPv4 one as a plain address, or per
// octet a number, "*" or "[low-high]".
std::string range_text(const AddressRange& r) {
    if (r.ipv6) {
        NetAddress a;
        memcpy(a.bytes, r.prefix, 16);
        char text[NET_IP_TEXT_SIZE];
        std::string out = net_ip_text(a, text);
        // A prefix of an IPv4-mapped address prints as IPv4: say it is mapped.
        if (net_is_mapped_v4(a)) out = "::ffff:" + out;
        if (r.prefix_bits != 128) out += "/" + std::to_string(r.prefix_bits);
        return out;
    }
    unsigned char low[4], high[4];
    memcpy(low, &r.low, 4);
    memcpy(high, &r.high, 4);
    std::string text;
    for (int i = 0; i < 4; i++) {
        char part[16];
        if (low[i] == high[i])
            snprintf(part, sizeof part, "%d", low[i]);
        else if (low[i] == 0 && high[i] == 255)
            snprintf(part, sizeof part, "*");
        else
            snprintf(part, sizeof part, "[%d-%d]", low[i], high[i]);
        if (i > 0) text += '.';
        text += part;
    }
    return text;
}

// The entries of a marker-ended run from start, or "every address".
std::string run_text(const AddressRange* list, int start, int count) {
    if (same_rule(list[start], EVERY_ADDRESS)) return "every address";
    std::string text;
    for (int i = start; i < count && !same_rule(list[i], END_MARKER); i++) {
        if (!text.empty()) text += ' ';
        text += range_text(list[i]);
    }
    return text.empty() ? "no address" : text;
}

// Users named one by one in a listing; a larger table is counted.
constexpr int LISTED_USERS = 100;

bool user_has_group(const UserEntry& u, int group) { return (u.group_bitmap[group / 8] >> (group % 8)) & 1; }

// A group's posting rule, when it has one: its hosts and users, or that
// nobody may post.
void print_posting_rule(int group) {
    const PostingRule* rule = posting_rule(group);
    if (rule == nullptr) return;
    std::string posters;
    for (int i = rule->first; i < rule->first + rule->count && i < posting_host_count; i++)
        posters += std::string(posters.empty() ? "" : " ") + range_text(posting_hosts[i]);
    for (int i = 0; i < user_count; i++)
        if (user_may_post(user_table[i], group))
            posters += std::string(posters.empty() ? "" : " ") + "%" + user_table[i].name;
    printf("    posted by: %s\n", posters.empty() ? "nobody" : posters.c_str());
}

void print_groups() {
    printf("groups (%d):\n", group_count);
    for (int g = 0; g < group_count; g++) {
        const GroupEntry& e = group_table[g];
        char age[32];
        if (e.expire_age == 2147483647)
            snprintf(age, sizeof age, "never expires");
        else
            snprintf(age, sizeof age, "expires after %d s", e.expire_age);
        printf("  %s  id %d, %s\n", e.name, e.group_id, age);
        printf("    read from: %s\n",
               run_text(group_access_list, e.access_start, group_access_count).c_str());
        std::string users;
        int named = 0;
        for (int i = 0; i < user_count; i++) {
            if (!user_has_group(user_table[i], g)) continue;
            if (++named <= LISTED_USERS) users += std::string(users.empty() ? "" : " ") + user_table[i].name;
        }
        if (named > LISTED_USERS) users += " and " + std::to_string(named - LISTED_USERS) + " more";
        if (!users.empty()) printf("    read by users: %s\n", users.c_str());
        print_posting_rule(g);
        if (const char* text = group_description(e.name)) printf("    description: %s\n", text);
    }
}

void print_access() {
    printf("connections from: %s\n", run_text(allowed_hosts, 0, allowed_host_count).c_str());
    std::string rejected;
    for (int i = 0; i < reject_count; i++) rejected += std::string(i ? " " : "") + range_text(reject_list[i]);
    printf("refused: %s\n", rejected.empty() ? "none" : rejected.c_str());
    if (settings.host_limit > 0)
        printf("connections per address: at most %d\n", settings.host_limit.load());
    else
        printf("connections per address: no limit\n");
    for (int i = 0; i < user_count && i < LISTED_USERS; i++)
        printf("user %s%s\n", user_table[i].name, user_table[i].all_groups ? " (every open group)" : "");
    if (user_count > LISTED_USERS) printf("users: %d in all (the first %d listed)\n", user_count, LISTED_USERS);
}

// Passwords that others could read: plain ones in zovo.rc (once each), and a
// users file that others than its owner and group may read.
void print_password_warnings() {
    for (int i = 0; i < user_count; i++)
        if (password_form(user_table[i].password) == PasswordForm::plain)
            printf("warning: user %s has a plain password; store its hash instead "
                   "(zovo --hash-password prints one)\n",
                   user_table[i].name);
    if (settings.users_file[0] == '\0') return;
    const char* path = settings.users_file;
    struct stat st;
    if (stat(path, &st) != 0) {
        printf("users_file %s cannot be read: the server would not start\n", path);
        return;
    }
    printf("users_file %s: %d users read\n", path, kept_file_user_count());
    if ((st.st_mode & 007) != 0)
        printf("warning: users_file %s may be read by every user of this machine (mode %03o); "
               "chmod o-rwx it\n",
               path, static_cast<unsigned>(st.st_mode & 0777));
}

void print_listen() {
    if (settings.listen_count < 0) {
        printf("listen: every IPv6 and IPv4 address\n");
        return;
    }
    std::string text;
    for (int i = 0; i < settings.listen_count; i++) {
        char address[NET_IP_TEXT_SIZE];
        text += std::string(i ? " " : "") + net_ip_text(settings.listen_addresses[i], address);
    }
    printf("listen: %s\n", text.empty() ? "no usable address: the server would not start" : text.c_str());
}

void print_expire() {
    if (settings.expire > 0)
        printf("expire: every %d s", settings.expire.load());
    else
        printf("expire: no periodic cycle");
    for (int i = 0; i < expire_time_count; i++)
        printf("%s%02d:%02d", i == 0 ? "; daily at " : " ", expire_times[i].hour, expire_times[i].minute);
    printf("\n");
}

void print_stop() {
    printf("stop and restart: running commands get %d s, then their connections are cut\n",
           settings.stop_timeout.load());
}

// Every numeric and flag setting with the value now in force, what it may
// be and its default, from the settings table; then the users file.
void print_setting_rows() {
    printf("settings (value; range; default):\n");
    for (const SettingRow& row : setting_rows())
        printf("  %-24s %s; %s; default %s\n", row.key, setting_value_text(row).c_str(),
               setting_range_text(row).c_str(), setting_default_text(row).c_str());
    printf("users_file: %s\n", settings.users_file[0] != '\0' ? settings.users_file : "none");
}

}  // namespace

void print_settings_table() {
    for (const SettingRow& row : setting_rows()) printf("%s\n", setting_markdown_row(row).c_str());
}

int check_settings() {
    console_enabled = 1;
    char found[1024];
    FILE* f = open_settings_file(found, sizeof found);
    if (!f) {
        printf("no settings file found (looked for %s, ./zovo.rc and zovo.rc beside the program)\n",
               settings_path[0] != '\0' ? settings_path : "no named file");
        return 1;
    }
    std::string text;
    bool whole = read_settings_file(f, &text);
    fclose(f);

    printf("reading %s\n", found);
    if (!whole) {
        printf("%s is longer than %zu bytes or cannot be read: not read; the server would not start\n", found,
               SETTINGS_FILE_LIMIT);
        return 1;
    }
    int groups = parse_settings_text(text.data(), text.size());
    printf("root: %s\nport: %u\nhostname: %s\n", settings.root, settings.port, host_name);
    print_listen();
    print_groups();
    print_access();
    print_password_warnings();
    print_expire();
    print_stop();
    print_setting_rows();
    bool tls_usable = check_tls_settings();
    if (groups == 0) printf("no group is defined: the server would not start\n");
    printf("%d ignored, %d mended\n", settings_ignored, settings_mended);
    return settings_ignored == 0 && groups > 0 && tls_usable && settings.listen_count != 0 ? 0 : 1;
}
