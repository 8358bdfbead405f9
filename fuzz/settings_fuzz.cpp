// The settings text: any file content must leave every table within its
// bounds and closed, and the limits applied, whatever the lines say.
//
// Host names in the text are not looked up: the target is linked with
// --wrap for net_resolve (by its C++ symbol name), so a name resolves only
// when it is "localhost", and no run ever sends a query to a name server.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "base/settings_table.h"
#include "base/state.h"
#include "fuzz/fuzz_check.h"
#include "store/header_cache.h"
#include "store/spool.h"

// bool net_resolve(const char*, uint32_t*)
extern "C" bool __wrap__Z11net_resolvePKcPj(const char* name, uint32_t* addr) {
    if (std::strcmp(name, "localhost") != 0) return false;
    *addr = 0x0100007Fu;  // 127.0.0.1 in network byte order
    return true;
}

namespace {

// The user table as one text: names, passwords and rights in order.
std::string users_text() {
    std::string out;
    for (int u = 0; u < user_count; u++) {
        const UserEntry& e = user_table[u];
        out += std::string(e.name) + '\n' + e.password + '\n' + e.all_groups;
        out.append(reinterpret_cast<const char*>(e.group_bitmap), sizeof e.group_bitmap);
    }
    return out;
}

bool is_end_marker(const AddressRange& r) { return r.low == END_MARKER.low && r.high == END_MARKER.high; }

void check_tables(int groups) {
    FUZZ_CHECK(groups == group_count);
    FUZZ_CHECK(group_count >= 0 && group_count <= MAX_GROUPS);
    FUZZ_CHECK(user_count >= 0 && user_count == user_table.size());
    FUZZ_CHECK(reject_count >= 0 && reject_count <= MAX_REJECTS);
    FUZZ_CHECK(expire_time_count >= 0 && expire_time_count <= MAX_EXPIRE_TIMES);
    FUZZ_CHECK(group_access_count >= 1 && group_access_count <= MAX_GROUP_ACCESS);
    FUZZ_CHECK(allowed_host_count >= 1 && allowed_host_count <= MAX_ALLOWED_HOSTS + 1);
    FUZZ_CHECK(is_end_marker(group_access_list[0]));

    // The allowed-host list ends: the every-address entry comes first, or an
    // end marker closes it.
    bool open_to_all =
        allowed_hosts[0].low == EVERY_ADDRESS.low && allowed_hosts[0].high == EVERY_ADDRESS.high;
    FUZZ_CHECK(open_to_all || is_end_marker(allowed_hosts[allowed_host_count - 1]));

    for (int g = 0; g < group_count; g++) {
        const GroupEntry& e = group_table[g];
        FUZZ_CHECK(memchr(e.name, '\0', sizeof e.name) != nullptr);
        FUZZ_CHECK(strlen(e.name) <= 32 && strlen(e.name) > 0);
        FUZZ_CHECK(e.group_id >= 0 && e.group_id <= 65535);
        for (int h = 0; h < g; h++) FUZZ_CHECK(group_table[h].group_id != e.group_id);
        FUZZ_CHECK(e.expire_age != 0);
        // Each group's run lies inside the list and is closed: it reaches an
        // entry whose high word is below its low word (an end marker) or
        // starts with the every-address entry, before the list's end.
        FUZZ_CHECK(e.access_start >= 1 && e.access_start < group_access_count);
        int i = e.access_start;
        while (i < group_access_count && group_access_list[i].high >= group_access_list[i].low &&
               !(group_access_list[i].low == EVERY_ADDRESS.low &&
                 group_access_list[i].high == EVERY_ADDRESS.high))
            i++;
        FUZZ_CHECK(i < group_access_count);
    }
    // Whole names and passwords, never longer than the limit, each found
    // by its name (itself or a later user of the same name).
    for (int u = 0; u < user_count; u++) {
        FUZZ_CHECK(strlen(user_table[u].name) <= MAX_USER_TEXT && strlen(user_table[u].name) > 0);
        FUZZ_CHECK(strlen(user_table[u].password) <= MAX_USER_TEXT);
        FUZZ_CHECK(find_user(user_table[u].name) >= u);
    }
    FUZZ_CHECK(memchr(settings.root, '\0', sizeof settings.root) != nullptr);
    FUZZ_CHECK(memchr(settings.logfile, '\0', sizeof settings.logfile) != nullptr);
    FUZZ_CHECK(memchr(settings.con2file, '\0', sizeof settings.con2file) != nullptr);
    FUZZ_CHECK(memchr(host_name, '\0', sizeof host_name) != nullptr);

    FUZZ_CHECK(settings.rtimeout >= 180);
    FUZZ_CHECK(settings.wtimeout >= 30);
    FUZZ_CHECK(settings.expire <= 0 || settings.expire >= 600);
    FUZZ_CHECK(settings.io_priority >= -2 && settings.io_priority <= 2);
    FUZZ_CHECK(settings.local_priority >= -2 && settings.local_priority <= 2);
    FUZZ_CHECK(settings.sock_select == 1 || (settings.sock_nagle != 0 && settings.sock_bloking != 0));
    long long slots = 0;
    for (int c : settings.cache_size) {
        FUZZ_CHECK(c >= 10);
        slots += c;
    }
    FUZZ_CHECK(slots <= CACHE_MAX_SLOTS);
    FUZZ_CHECK(settings.in_buff_size >= MIN_BUFF_SIZE && settings.in_buff_size <= MAX_BUFF_SIZE);
    FUZZ_CHECK(settings.out_buff_size >= MIN_BUFF_SIZE && settings.out_buff_size <= MAX_BUFF_SIZE);
    FUZZ_CHECK(memchr(settings.users_file, '\0', sizeof settings.users_file) != nullptr);

    // Every row of the settings table ends within what its kind promises.
    for (const SettingRow& row : setting_rows()) {
        if (row.field == nullptr) continue;
        int v = settings.*row.field;
        switch (row.kind) {
            case SettingKind::RANGED:
            case SettingKind::CLAMPED:
                FUZZ_CHECK(v >= row.lo && v <= row.hi);
                break;
            case SettingKind::RAISED:
                FUZZ_CHECK(v >= row.lo);
                break;
            case SettingKind::EXPIRE:
                FUZZ_CHECK(v <= 0 || v >= row.lo);
                break;
            default:
                break;
        }
    }
    FUZZ_CHECK(settings.starttls != -1 && settings.tls_auth_only != -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    console_enabled = 0;                                          // the reader reports every dropped line
    std::string text(reinterpret_cast<const char*>(data), size);  // NULs included, as a file has them
    int groups = parse_settings_text(text.data(), text.size());
    check_tables(groups);

    // Reading the same text again gives the same tables: nothing carries
    // over from one read to the next.
    std::string users = users_text();
    std::string hosts(reinterpret_cast<const char*>(allowed_hosts), sizeof allowed_hosts);
    std::string access(reinterpret_cast<const char*>(group_access_list), sizeof group_access_list);
    int hosts_n = allowed_host_count, access_n = group_access_count, users_n = user_count;
    FUZZ_CHECK(parse_settings_text(text.data(), text.size()) == groups);
    FUZZ_CHECK(users_n == user_count && hosts_n == allowed_host_count && access_n == group_access_count);
    FUZZ_CHECK(users == users_text());
    FUZZ_CHECK(hosts == std::string(reinterpret_cast<const char*>(allowed_hosts), sizeof allowed_hosts));
    FUZZ_CHECK(access ==
               std::string(reinterpret_cast<const char*>(group_access_list), sizeof group_access_list));
    return 0;
}
