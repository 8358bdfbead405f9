// The spool: one directory per group under settings.root, one file per
// article named by its number, mess.max carrying the highest number across
// the removal of the newest article, and an optional bak/ directory that
// receives removed articles. Also the group table and article numbering.
#include "store/spool.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/formatted_text.h"
#include "base/settings.h"
#include "base/state.h"
#include "platform/files.h"
#include "store/present_numbers.h"

GroupEntry group_table[MAX_GROUPS];
int group_count = 0;

namespace {

// The settings reader fills the table through these (group lines of zovo.rc).
void clear_groups() { group_count = 0; }
int count_groups() { return group_count; }
bool group_id_taken(int id) {
    for (int g = 0; g < group_count; g++)
        if (group_table[g].group_id == id) return true;
    return false;
}
int32_t group_access_start(int group) { return group_table[group].access_start; }
void add_group(const char* name, int id, int32_t expire_age, int32_t access_start) {
    GroupEntry& g = group_table[group_count];
    g.group_id = id;
    std::memset(g.name, 0, sizeof g.name);
    std::snprintf(g.name, 33, "%s", name);  // cut to 32 characters
    g.expire_age = expire_age;
    g.access_start = access_start;
    group_count++;
}

const GroupTableAccess GROUP_TABLE_ACCESS = {clear_groups,   count_groups,       find_group,
                                             group_id_taken, group_access_start, add_group};

// Handed over before main runs, so every reader of settings (the server,
// its check mode, the tests) fills this table.
[[maybe_unused]] const bool group_table_handed_over = (set_group_table(&GROUP_TABLE_ACCESS), true);

}  // namespace

namespace {

constexpr int32_t NEVER = 2147483647;
// A group whose numbers reach this far has fewer than 150 million left
// before numbering stops at 2147483646: the operator is told at each scan.
constexpr int32_t NUMBERS_RUNNING_OUT = 2000000000;

// Formats a path into buf; false (and "") when it would not fit buf or the
// system's path limit, so a long spool root makes articles absent instead of
// truncating a path into some other file's name.
bool format_path(char* buf, size_t size, const char* format, ...) {
    if (size == 0) return false;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size || n >= PATH_MAX) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

// Reads the integer in mess.max. False when the file cannot be opened;
// *has_value false when it holds no usable number. The value is kept within
// 0..2147483646 so that "value + 1" stays a valid article number.
bool read_mess_max(int group, bool* has_value, int* value) {
    char path[PATH_MAX];
    *has_value = false;
    if (!mess_max_path(path, sizeof path, group)) return false;
    // Like an article, mess.max is opened only as a regular file, so a FIFO
    // in its place cannot stop the scan or a removal under store_lock.
    FILE* f = open_regular_file(path, false);
    if (!f) return false;
    char text[32];
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end != text && errno == 0 && v >= 0 && v < NEVER) {
        *has_value = true;
        *value = static_cast<int>(v);
    }
    return true;
}

}  // namespace

bool write_mess_max(int group, int number) {
    char path[PATH_MAX];
    if (!mess_max_path(path, sizeof path, group)) return false;
    FILE* f = open_regular_file(path, true);
    if (!f) return false;
    std::fprintf(f, "%d", number);
    return std::fclose(f) == 0;
}

// The article number a directory entry's name begins with: its leading
// decimal digits; 0 when there are none or they name no usable number.
// Numbers stop below 2147483647 so that high + 1 is always a valid number.
int leading_article_number(const char* name) {
    long long n = 0;
    for (int i = 0; name[i] >= '0' && name[i] <= '9'; ++i) {
        n = n * 10 + (name[i] - '0');
        if (n >= NEVER) return 0;
    }
    return static_cast<int>(n);
}

bool group_dir_path(char* buf, size_t size, int group) {
    return format_path(buf, size, "%s/%s", settings.root, group_table[group].name);
}

// Built by hand rather than with format_path (every article read makes
// one): the text of "%s/%s/%d", under the same length rules.
bool article_path(char* buf, size_t size, int group, int number) {
    if (size == 0) return false;
    char digits[DECIMAL_TEXT_SIZE];
    const size_t n = decimal_text(digits, number);
    const char* root = settings.root;
    const char* name = group_table[group].name;
    const size_t root_length = strlen(root), name_length = strlen(name);
    const size_t length = root_length + 1 + name_length + 1 + n;
    if (length >= size || length >= PATH_MAX) {
        buf[0] = '\0';
        return false;
    }
    char* out = buf;
    std::memcpy(out, root, root_length);
    out += root_length;
    *out++ = '/';
    std::memcpy(out, name, name_length);
    out += name_length;
    *out++ = '/';
    std::memcpy(out, digits, n);
    out[n] = '\0';
    return true;
}

bool bak_path(char* buf, size_t size, int group, int number) {
    return format_path(buf, size, "%s/%s/bak/%d", settings.root, group_table[group].name, number);
}

bool mess_max_path(char* buf, size_t size, int group) {
    return format_path(buf, size, "%s/%s/mess.max", settings.root, group_table[group].name);
}

int open_article_write(int group, int number) {
    char path[PATH_MAX];
    if (!article_path(path, sizeof path, group, number)) return -1;
    return open_regular_write(path);
}

bool close_article_write(int fd) {
    bool ok = sync_file(fd);
    return close_descriptor_checked(fd) && ok;
}

time_t article_file_time(int group, int number) {
    char path[PATH_MAX];
    if (!article_path(path, sizeof path, group, number)) return 0;
    return file_mtime(path);
}

bool valid_group(int group) { return group >= 0 && group < group_count && group < MAX_GROUPS; }

namespace {

// value in upper-case hex, at least digits wide (zeros in front), at out;
// returns the end.
char* put_hex(char* out, unsigned value, int digits) {
    char reversed[2 * sizeof value];
    int n = 0;
    do {
        reversed[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < digits) reversed[n++] = '0';
    while (n > 0) *out++ = reversed[--n];
    return out;
}

}  // namespace

// Built by hand rather than with a format: every article sent formats one.
// The text is that of "<%04X%08X@%.40s>", cut to fit size as a format would.
char* message_id_text(char* buf, size_t size, unsigned group_id, unsigned number, const char* host) {
    if (size == 0) return buf;
    char text[2 + 4 * sizeof(unsigned) + 1 + 40 + 1];
    char* end = text;
    *end++ = '<';
    end = put_hex(end, group_id, 4);
    end = put_hex(end, number, 8);
    *end++ = '@';
    const size_t host_length = strnlen(host, 40);
    std::memcpy(end, host, host_length);
    end += host_length;
    *end++ = '>';
    const size_t length = std::min(static_cast<size_t>(end - text), size - 1);
    std::memcpy(buf, text, length);
    buf[length] = '\0';
    return buf;
}

char* format_message_id(char* buf, size_t size, int group, int number) {
    return message_id_text(buf, size, static_cast<unsigned>(group_table[group].group_id),
                           static_cast<unsigned>(number), host_name);
}

void message_id_group(const char* text, int* group, int* number) {
    *group = -1;
    unsigned id = 0, num = 0;
    char host_first = 0;
    // "@ %c" stands for the host part: at least one non-space character after
    // the at-sign (and any blanks). Only its presence matters.
    if (std::sscanf(text, "<%4X%8X@ %c", &id, &num, &host_first) != 3) return;
    *number = static_cast<int>(num);
    for (int g = 0; g < group_count; ++g) {
        if (static_cast<unsigned>(group_table[g].group_id) != id) continue;
        *group = g;
        return;
    }
}

void parse_message_id(const char* text, int* group, int* number) {
    message_id_group(text, group, number);
    if (*group < 0) return;
    const GroupEntry& g = group_table[*group];
    if (*number < g.low || *number > g.high) *group = -1;
}

// Names match without regard to ASCII case (the server never changes the
// C locale, so strcasecmp folds ASCII letters only).
int find_group(const char* name) {
    for (int g = 0; g < group_count; ++g)
        if (strcasecmp(group_table[g].name, name) == 0) return g;
    return -1;
}

void scan_group_locked(int group) {
    expect_store_lock_held();
    GroupEntry& entry = group_table[group];
    char dir[PATH_MAX];
    bool have_dir = group_dir_path(dir, sizeof dir, group);

    time_t now = std::time(nullptr);
    time_t created = have_dir ? file_mtime(dir) : 0;
    entry.created = static_cast<int32_t>(created != 0 ? created : now);
    entry.low = 1;
    entry.high = 0;
    entry.count = 0;
    present_clear(group);

    int kept_min = NEVER, kept_max = 0, all_max = 0;
    std::vector<int> expired, present;
    auto visit = [&](const char* name, time_t mtime, bool regular) {
        int n = leading_article_number(name);
        if (n <= 0) return true;
        // Something else under an article's name (a FIFO, a directory, a
        // socket, a link) is left alone and never served, but its number
        // stays used: a post given that number could not create its file.
        if (!regular) {
            if (n > all_max) all_max = n;
            return true;
        }
        if (static_cast<long long>(now) - mtime > entry.expire_age) {
            expired.push_back(n);
        } else {
            present.push_back(n);
            if (n < kept_min) kept_min = n;
            if (n > kept_max) kept_max = n;
        }
        if (n > all_max) all_max = n;
        return true;
    };
    bool listed = have_dir && list_directory(dir, visit);
    if (!listed) {
        if (have_dir) make_directory(dir);
        return;
    }
    // Added in ascending order, the numbers' set is laid out in memory in the
    // order listings walk it (the directory lists them in any order).
    std::sort(present.begin(), present.end());
    for (int n : present) present_add(group, n);
    // Articles that expired while the server was down go aside after the
    // listing, so the enumeration never sees its directory change.
    for (int n : expired) move_to_bak(group, n);
    // Two names with the same number are one article.
    int kept = present_count(group);

    bool has_value = false;
    int value = 0;
    if (kept > 0) {
        // The highest number ever given stays used even when its file has
        // expired, so it is never given to a second article.
        int top = all_max;
        if (read_mess_max(group, &has_value, &value) && has_value && value > top) top = value;
        entry.low = kept_min;
        entry.high = kept_max > top ? kept_max : top;
        entry.count = kept;
    } else if (all_max > 0) {
        if (read_mess_max(group, &has_value, &value) && has_value && value > all_max) all_max = value;
        write_mess_max(group, all_max);
        entry.low = all_max + 1;
    } else if (read_mess_max(group, &has_value, &value) && has_value) {
        entry.low = value + 1;
    }
    int32_t top = entry.count > 0 ? entry.high.load() : entry.low - 1;
    if (top >= NUMBERS_RUNNING_OUT) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: article numbers have reached %d; posting stops at %d",
                      entry.name, top, NEVER - 1);
        report_message(text);
    }
}

void scan_groups_locked() {
    for (int g = 0; g < group_count; ++g) scan_group_locked(g);
    // A restart may have dropped groups: their numbers go too.
    for (int g = group_count; g < MAX_GROUPS; ++g) present_clear(g);
}

void move_to_bak(int group, int number) {
    char path[PATH_MAX], bak[PATH_MAX];
    if (!article_path(path, sizeof path, group, number)) return;
    if (bak_path(bak, sizeof bak, group, number)) {
        std::remove(bak);
        std::rename(path, bak);
    }
    std::remove(path);  // still there only when there is no bak/ to move it to
}
