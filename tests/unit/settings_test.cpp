// The settings reader: key forms and limits, user/reject/expire/group lines,
// host patterns, the closing rules of the host lists, table overflows, and
// finding zovo.rc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/settings_table.h"
#include "base/state.h"
#include "store/header_cache.h"
#include "store/spool.h"
#include "tests/support/harness.h"

namespace {

// Appended to most test texts so the file has at least one group; the leading newline ends
// whatever line the case text leaves open, so a case never has to end with its own newline.
const char* const GROUP = "\nlocal.misc 1 0\n";  // the one group most cases need

// An address word from its four octets in address order.
uint32_t ip(int a, int b, int c, int d) {
    // Each octet is narrowed to one byte; callers pass values 0..255.
    unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                              static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    uint32_t word;
    memcpy(&word, bytes, 4);
    return word;
}

// Puts two address words into a range in low, high order, for building expected lists.
AddressRange box(uint32_t low, uint32_t high) { return AddressRange{low, high}; }

std::string show(const AddressRange& r) {
    unsigned char lo[4], hi[4];
    memcpy(lo, &r.low, 4);
    memcpy(hi, &r.high, 4);
    char buf[80];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d-%d.%d.%d.%d", lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2],
             hi[3]);
    return buf;
}

// Ranges as text, so a failing comparison shows both lists readably.
std::vector<std::string> show_list(const std::vector<AddressRange>& v) {
    std::vector<std::string> out;
    for (const AddressRange& r : v) out.push_back(show(r));
    return out;
}

// Copies of the two entries the reader writes as constants, so they can appear in brace-built
// expected lists.
const AddressRange EVERY = EVERY_ADDRESS;
const AddressRange END = END_MARKER;

// The used part of the allowed-hosts table, from entry 0 up to allowed_host_count, copied so it
// can be compared as a whole.
std::vector<AddressRange> allowed() {
    return std::vector<AddressRange>(allowed_hosts, allowed_hosts + allowed_host_count);
}

// The used part of the reject table, up to reject_count entries.
std::vector<AddressRange> rejects() {
    return std::vector<AddressRange>(reject_list, reject_list + reject_count);
}

// A group's run in group_access_list as a marker scan sees it: the single
// every-address entry, or the entries up to and including the end marker.
std::vector<AddressRange> run_of(int group) {
    std::vector<AddressRange> out;
    // Starts at the group's first entry and may run to the end of the used table; it never reads
    // past group_access_count.
    for (int i = group_table[group].access_start; i < group_access_count; i++) {
        out.push_back(group_access_list[i]);
        const AddressRange& r = group_access_list[i];
        // An entry whose high is below its low closes the run, and it is kept in the result so
        // tests can check the run really ends with it.
        if (r.high < r.low) return out;
        // Only the group's first entry can stand alone as the every-address entry; the same range
        // further down is just a host of the run.
        if (i == group_table[group].access_start && r.low == EVERY.low && r.high == EVERY.high) return out;
    }
    // A marker entry that no expected list contains, appended so a run with no closing entry fails
    // every comparison, including the check on 934 that a run's last entry is the end marker.
    out.push_back(box(0x12345678, 0x12345678));  // no closing entry inside the table
    return out;
}

// The user table as text: each user's name, password, flag and bits.
std::string users_text() {
    std::string out;
    for (int i = 0; i < user_count; i++) {
        const UserEntry& u = user_table[i];
        // all_groups prints as a number, so two reads can be compared as text on 749.
        out += std::string(u.name) + " " + u.password + " " + std::to_string(u.all_groups);
        // Every byte of the bitmap is printed, used or not, so stray bits in a group beyond
        // group_count also show up as a difference.
        for (unsigned char b : u.group_bitmap) out += " " + std::to_string(b);
        out += "\n";
    }
    return out;
}

// Reads the group's bit from the user's bitmap: byte group / 8, bit group % 8, lowest bit first.
// Group 10, for example, is byte 1, bit 2.
bool has_bit(int user, int group) { return (user_table[user].group_bitmap[group / 8] >> (group % 8)) & 1; }

// Parses text with standard output captured; returns what was printed.
std::string parse_quietly(const std::string& text) {
    // Turns console output on so the reader's messages reach standard output, where they are
    // captured.
    console_enabled = 1;
    testing::internal::CaptureStdout();
    parse_settings_text(text.c_str());
    // Flushes buffered output so every message printed during the read is in the captured text
    // before it is taken.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// One key case: the settings text, a function that reads the field after the read, and the value
// expected. The capture-less lambdas in the table convert to the function pointer.
struct NumberCase {
    const char* text;
    int (*value)();
    int expected;
};

TEST(SettingsKeys, numbers_take_the_key_form_defaults_and_limits) {
    // Worked numbers from the table: 70000 becomes 70000 % 65536 = 4464; 99999999999 saturates to
    // 2147483647, and 2147483647 % 65536 = 65535. Values below a floor are raised (rtimeout 10 to
    // 180, wtimeout 5 to 30, expire 100 to 600), while expire 0 and -5 are kept. A refused value
    // keeps what an earlier line set (host_limit 3, stop_timeout 5, io_priority -1). sock_select 0
    // stays only in the case that also sets sock_nagle:1.
    const NumberCase cases[] = {
        {"", [] { return int(settings.port); }, 119},
        {"port: 8119", [] { return int(settings.port); }, 8119},
        {"port:70000", [] { return int(settings.port); }, 70000 % 65536},
        {"port:99999999999", [] { return int(settings.port); }, 65535},  // saturates, then modulo
        {"Port:120", [] { return int(settings.port); }, 119},            // capital: not a key
        {" port:120", [] { return int(settings.port); }, 119},           // not at the line start
        {"# port:120", [] { return int(settings.port); }, 119},
        {"port:abc", [] { return int(settings.port); }, 119},
        {"", [] { return settings.host_limit.load(); }, 0},
        {"host_limit: 3", [] { return settings.host_limit.load(); }, 3},
        {"host_limit:3\nhost_limit:-1", [] { return settings.host_limit.load(); }, 3},
        {"", [] { return settings.stop_timeout.load(); }, 10},
        {"stop_timeout: 0", [] { return settings.stop_timeout.load(); }, 0},
        {"stop_timeout:5\nstop_timeout:3601", [] { return settings.stop_timeout.load(); }, 5},
        {"io_priority:2", [] { return settings.io_priority.load(); }, 2},
        {"io_priority:3", [] { return settings.io_priority.load(); }, 0},
        {"io_priority:-1\nio_priority:7", [] { return settings.io_priority.load(); }, -1},
        {"local_priority:-2", [] { return settings.local_priority.load(); }, -2},
        {"show_debug:\t 9", [] { return settings.show_debug.load(); }, 9},
        {"", [] { return settings.rtimeout.load(); }, 1800},
        {"rtimeout:10", [] { return settings.rtimeout.load(); }, 180},
        {"rtimeout:3600", [] { return settings.rtimeout.load(); }, 3600},
        {"wtimeout:5", [] { return settings.wtimeout.load(); }, 30},
        {"expire:100", [] { return settings.expire.load(); }, 600},
        {"expire:0", [] { return settings.expire.load(); }, 0},
        {"expire:-5", [] { return settings.expire.load(); }, -5},
        {"in_buff_size:100", [] { return settings.in_buff_size.load(); }, MIN_BUFF_SIZE},
        {"in_buff_size:4096", [] { return settings.in_buff_size.load(); }, 4096},
        {"out_buff_size:99999999", [] { return settings.out_buff_size.load(); }, MAX_BUFF_SIZE},
        {"out_buff_size:-1", [] { return settings.out_buff_size.load(); }, MIN_BUFF_SIZE},
        {"", [] { return settings.out_buff_size.load(); }, 2920},
        {"sock_select:0\nsock_nagle:1", [] { return settings.sock_select.load(); }, 0},
        {"sock_select:0", [] { return settings.sock_select.load(); }, 1},
        {"sock_select:0\nsock_nagle:0", [] { return settings.sock_select.load(); }, 1},
        {"sock_bloking:0\nsock_select:0", [] { return settings.sock_select.load(); }, 1},
        {"sock_bloking:0", [] { return settings.sock_bloking.load(); }, 0},
        // TCP_NODELAY and the system's buffer sizes unless set otherwise.
        {"", [] { return settings.sock_nagle.load(); }, 0},
        {"sock_nagle:1", [] { return settings.sock_nagle.load(); }, 1},
        {"", [] { return settings.sock_sndbuf.load(); }, 0},
        {"", [] { return settings.sock_rcvbuf.load(); }, 0},
        {"sock_sndbuf:5840", [] { return settings.sock_sndbuf.load(); }, 5840},
        {"sock_rcvbuf:65536", [] { return settings.sock_rcvbuf.load(); }, 65536},
        {"req_pass:3", [] { return settings.req_pass.load(); }, 3},
        {"background:1", [] { return settings.background.load(); }, 1},
        {"overlap_io:1", [] { return settings.overlap_io.load(); }, 1},
    };
    // Each case is read as a file of its own, so no value carries over from the case before.
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        parse_quietly(std::string(c.text) + GROUP);
        EXPECT_EQ(c.value(), c.expected);
        // One group means the key line was not taken as a group line as well.
        EXPECT_EQ(group_count, 1);
    }
}

// The ranged keys, new and old: a value inside the row's range is taken; one
// outside it, one beyond the int range (never saturated into the range) and
// one that is no number are reported and the default kept.
TEST(SettingsKeys, ranged_keys_take_values_in_range_and_report_the_rest) {
    struct Case {
        const char* line;
        // Keys whose value is refused leave the row's default: 0 for most rows, 30 for
        // tls_handshake_timeout, 64 MiB (67108864) for overview_memory, 10 for stop_timeout.
        int expected;         // the field's value after the read
        const char* message;  // the reason reported with the line; null: taken
    } cases[] = {
        {"max_article: 1000000", 1000000, nullptr},
        {"max_article:2000000000", 2000000000, nullptr},
        {"max_article:2000000001", 0, "max_article outside 0..2000000000"},
        {"max_article:-1", 0, "max_article outside 0..2000000000"},
        {"max_connections:1000000", 1000000, nullptr},
        {"max_connections:1000001", 0, "max_connections outside 0..1000000"},
        {"line_timeout:60", 60, nullptr},
        {"line_timeout:3601", 0, "line_timeout outside 0..3600"},
        {"tls_handshake_timeout:1", 1, nullptr},
        {"tls_handshake_timeout:0", 30, "tls_handshake_timeout outside 1..3600"},
        {"tls_handshake_timeout:3601", 30, "tls_handshake_timeout outside 1..3600"},
        {"post_rate:\t60", 60, nullptr},
        {"post_rate:-5", 0, "post_rate outside 0..1000000"},
        {"post_rate:often", 0, "value does not fit the key"},
        {"overview_memory:0", 0, nullptr},
        {"overview_memory:2147483647", 2147483647, nullptr},
        {"overview_memory:2147483648", 64 * 1024 * 1024, "overview_memory outside 0..2147483647"},
        {"overview_memory:-99999999999", 64 * 1024 * 1024, "overview_memory outside 0..2147483647"},
        {"host_limit:-1", 0, "host_limit below 0"},
        {"host_limit:99999999999", 0, "host_limit outside 0..2147483647"},
        {"io_priority:99999999999", 0, "priority outside -2..2"},
        {"tls_port:65536", 0, "tls_port outside 0..65535"},
        {"stop_timeout:3601", 10, "stop_timeout outside 0..3600"},
        {"local_priority:-3", 0, "priority outside -2..2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        // Finds the row by the key text up to and including its colon, e.g. "max_article:" from
        // "max_article:2000000001"; every case line has a colon.
        const SettingRow* row = find_setting_row(line.substr(0, line.find(':') + 1).c_str());
        ASSERT_NE(row, nullptr);
        std::string out = parse_quietly(line + GROUP);
        // Reads the row's field through its member pointer, so the same check works for every key
        // in the table.
        EXPECT_EQ((settings.*row->field).load(), c.expected);
        if (c.message) {
            EXPECT_EQ(settings_ignored, 1);
            // The message names the reason in brackets and then repeats the whole line, e.g.
            // "zovo.rc: ignored line (max_article outside 0..2000000000): max_article:-1".
            EXPECT_NE(out.find(std::string("zovo.rc: ignored line (") + c.message + "): " + c.line + "\n"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(settings_ignored, 0) << out;
        }
    }
}

// Each read starts every row from its initial value, and a ranged row's
// initial value lies in its own range (a row that did not would refuse its
// own default when written out).
TEST(SettingsKeys, every_row_starts_from_its_initial_value) {
    // The first read moves several rows off their defaults; the second read, with only a group,
    // must bring each one back.
    parse_quietly("port:1\nmax_article:5\ncache_size:20 20 20\nexpire:700\nrtimeout:999" + std::string(GROUP));
    parse_quietly(GROUP);
    for (const SettingRow& row : setting_rows()) {
        SCOPED_TRACE(row.key);
        // A row whose initial text is "-1" gets its value only after the last line is read, so its
        // text after a read need not match.
        if (strcmp(row.initial, "-1") == 0) continue;  // "not given": decided after the last line
        // Compares the field's value, written as text, with the row's initial text, so a row whose
        // field and initial text disagree fails here.
        EXPECT_EQ(setting_value_text(row), row.initial);
        // Only ranged and port rows carry lo and hi; other kinds have no range to check.
        if (row.kind == SettingKind::RANGED || row.kind == SettingKind::PORT) {
            EXPECT_LE(row.lo, atoi(row.initial));
            EXPECT_GE(row.hi, atoi(row.initial));
        }
    }
}

TEST(SettingsKeys, every_read_starts_from_the_defaults) {
    parse_quietly(
        std::string(
            "port:1\nshow_debug:5\nsock_nagle:1\nsock_sndbuf:5840\nlogfile:x.log\ncache_size:20 20 20") +
        GROUP);
    // A read that sets nothing but a group must start from the defaults, not from what the read
    // before left.
    parse_quietly(GROUP);
    EXPECT_EQ(settings.port, 119);
    EXPECT_EQ(settings.show_debug, 0);
    EXPECT_EQ(settings.sock_nagle.load(), 0);
    EXPECT_EQ(settings.sock_sndbuf.load(), 0);
    EXPECT_STREQ(settings.logfile, "");
    // The three cache sizes default to 8000, 4000 and 4000.
    EXPECT_EQ(settings.cache_size[0], 8000);
    EXPECT_EQ(settings.cache_size[1], 4000);
    EXPECT_EQ(settings.cache_size[2], 4000);
}

// Worked numbers: sizes below 10 are raised to 10 (5 5 5 becomes 10 10 10); three equal sizes over
// the cap shrink equally, e.g. 30000 each becomes 10922 each; in the 100000 1 10 case the two
// small sizes stay at 10 and the large one becomes 32747. A line with fewer than three numbers
// leaves the defaults.
TEST(SettingsKeys, cache_sizes_are_raised_to_ten_and_capped_in_sum) {
    struct Case {
        const char* line;
        int a, b, c;
    } cases[] = {
        {"cache_size:5 5 5", 10, 10, 10},
        {"cache_size:300 200 50", 300, 200, 50},
        {"cache_size:1 2", 8000, 4000, 4000},  // fewer than three numbers: not this key
        {"cache_size:30000 30000 30000", 10922, 10922, 10922},
        {"cache_size:100000 1 10", 32747, 10, 10},
        {"cache_size:2147483647 2147483647 2147483647", 10922, 10922, 10922},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        parse_quietly(std::string(c.line) + GROUP);
        EXPECT_EQ(settings.cache_size[0], c.a);
        EXPECT_EQ(settings.cache_size[1], c.b);
        EXPECT_EQ(settings.cache_size[2], c.c);
        // Whatever the input, the three sizes together never exceed CACHE_MAX_SLOTS.
        EXPECT_LE(settings.cache_size[0] + settings.cache_size[1] + settings.cache_size[2], CACHE_MAX_SLOTS);
    }
}

TEST(SettingsKeys, text_values_end_at_white_space_and_are_cut_to_their_fields) {
    // Sets a known root first, so the next read shows whether it was replaced.
    strcpy(settings.root, "/before");
    // A trailing slash is dropped from the root.
    parse_quietly(std::string("root:/srv/zovo/spool/") + GROUP);
    EXPECT_STREQ(settings.root, "/srv/zovo/spool");

    // The value ends at the first blank, so "/srv/my spool" keeps only "/srv/my".
    parse_quietly(std::string("root: /srv/my spool") + GROUP);
    EXPECT_STREQ(settings.root, "/srv/my");

    // An empty root line leaves the root as the read before set it.
    parse_quietly(std::string("root:") + GROUP);  // no value: the root stays
    EXPECT_STREQ(settings.root, "/srv/my");

    std::string long_root = "/" + std::string(700, 'r');
    // The logfile value keeps its % signs as written.
    std::string out = parse_quietly("root:" + long_root + "\nlogfile:/var/log/%Y%m%d.log" + GROUP);
    // A 701-character root is cut to its first 515 characters, and the cut is reported with "cut
    // to 515".
    EXPECT_EQ(std::string(settings.root), long_root.substr(0, 515));
    EXPECT_STREQ(settings.logfile, "/var/log/%Y%m%d.log");
    EXPECT_NE(out.find("cut to 515"), std::string::npos) << out;

    parse_quietly("con2file:" + std::string(600, 'c') + GROUP);
    // con2file is cut to 512 characters.
    EXPECT_EQ(std::string(settings.con2file), std::string(512, 'c'));

    parse_quietly("hostname:" + std::string(50, 'h') + GROUP);
    // The host name is cut to 40 characters.
    EXPECT_EQ(std::string(host_name), std::string(40, 'h'));
    parse_quietly("hostname: news.example.org" + std::string(GROUP));
    EXPECT_STREQ(host_name, "news.example.org");
    // Unlike the other keys here, a read without hostname keeps the name the read before set.
    parse_quietly(GROUP);  // a read without the key keeps the host name
    EXPECT_STREQ(host_name, "news.example.org");
}

// Each piece is at most 2047 characters: "#" plus 2046 x's fill the first piece, so "port:1234"
// starts a piece of its own and is read as a key. The 5006-character root line is still read as a
// root line and cut to 515 characters.
TEST(SettingsLines, an_overlong_line_is_read_in_pieces) {
    // The first 2047 characters are a comment; the rest is a line of its own.
    std::string text =
        "#" + std::string(2046, 'x') + "port:1234\n" + "root:/" + std::string(5000, 'p') + GROUP;
    parse_quietly(text);
    EXPECT_EQ(settings.port, 1234);
    EXPECT_EQ(strlen(settings.root), 515u);
    EXPECT_EQ(group_count, 1);
}

// A line with a control byte no setting can hold is ignored and reported as
// such, and the reading goes on behind it: a NUL never ends the file.
TEST(SettingsLines, a_line_with_a_control_byte_is_ignored_and_reading_goes_on) {
    // NUL, 0x01, 0x1f and 0x7f make a line ignored and show as "?" in the message; a tab, a
    // carriage return at the end and ESC are accepted.
    struct Case {
        std::string line;   // without its newline
        const char* shown;  // the line as the message shows it; null: taken
    } cases[] = {
        {std::string("port:1234\0", 10), "port:1234?"},
        {std::string("\0", 1), "?"},
        {"local.x 5 0\x01", "local.x 5 0?"},
        {"# comment \x7f", "# comment ?"},
        {"port:\x1f 1234", "port:? 1234"},
        {"port:\t1234\r", nullptr},
        {"description: local.misc \x1b$B$3$s\x1b(B", nullptr},  // ESC of a 7-bit Japanese text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        // Two groups follow the case line, so reading must go on past the bad byte to reach
        // local.after.
        std::string text = c.line + "\n" + GROUP + "local.after 2 0\n";
        console_enabled = 1;
        testing::internal::CaptureStdout();
        // The form with a length is used because the text may hold a NUL, which the form without
        // one would take as its end.
        int groups = parse_settings_text(text.data(), text.size());
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        // Both groups are found after every case, a NUL line included.
        EXPECT_EQ(groups, 2);
        EXPECT_STREQ(group_table[1].name, "local.after");
        if (c.shown) {
            EXPECT_EQ(settings_ignored, 1);
            EXPECT_NE(out.find(std::string("ignored line (control byte): ") + c.shown + "\n"),
                      std::string::npos)
                << out;
            // An ignored port line leaves the default 119.
            EXPECT_EQ(settings.port, 119);
        } else {
            EXPECT_EQ(settings_ignored, 0) << out;
        }
    }
}

// Each key below has a value that does not fit it; the line is reported by name and never becomes
// a group, even when two numbers follow, as in "port:abc 1 2".
TEST(SettingsLines, a_known_key_that_does_not_fit_is_ignored_not_taken_as_a_group) {
    const char* lines[] = {
        "cache_size: 1 2",  "port:abc 1 2", "rtimeout: x 5 6", "pass:alone",
        "expire: soon 1 2", "user:",        "reject:  ",       "root:",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::string out = parse_quietly(std::string(line) + GROUP);
        // Only local.misc from GROUP is a group.
        EXPECT_EQ(group_count, 1);
        EXPECT_STREQ(group_table[0].name, "local.misc");
        // The message must contain the whole line, so a maintainer can find it in the file.
        EXPECT_NE(out.find(line), std::string::npos) << "no message naming the line: " << out;
    }
}

TEST(SettingsLines, unknown_words_with_two_numbers_are_groups) {
    // Unknown words followed by two numbers become groups named by the first word: "timeout:" and
    // "Port:119", the latter because a capital letter makes it no key. "empty 7" has one number
    // and is no group; the blank line is skipped.
    parse_quietly("timeout: 30 40\nPort:119 5 6\nempty 7\n\nlocal.old 8 0\n");
    ASSERT_EQ(group_count, 3);
    EXPECT_STREQ(group_table[0].name, "timeout:");
    EXPECT_EQ(group_table[0].group_id, 30);
    EXPECT_EQ(group_table[0].expire_age, 40);
    EXPECT_STREQ(group_table[1].name, "Port:119");
    // The "Port:119" group line leaves the port at its default.
    EXPECT_EQ(settings.port, 119);
    EXPECT_STREQ(group_table[2].name, "local.old");
    // An expire age of 0 is stored as 2147483647.
    EXPECT_EQ(group_table[2].expire_age, 2147483647);  // 0: never expires
}

TEST(SettingsUsers, pass_lines_take_whole_names_and_passwords_of_at_most_255_bytes) {
    // Passwords of 255 bytes are taken; 256 bytes, in the name or in the password, make the line
    // refused whole.
    const std::string b255(255, 'b'), b256(256, 'b');
    struct Case {
        std::string line;
        const char* name;  // null: no user entry
        std::string password;
    } cases[] = {
        {"pass:staff1 secret", "staff1", "secret"},
        {"pass:  a\tb extra", "a", "b"},
        {"pass:abcdefghijklmnopqrst 0123456789abcdefEXTRA", "abcdefghijklmnopqrst", "0123456789abcdefEXTRA"},
        {"pass:staff1 " + b255, "staff1", b255},
        {"pass:staff1 " + b256, nullptr, ""},  // never split or cut
        {"pass:" + b256 + " secret", nullptr, ""},
        {"pass:staff1", nullptr, ""},  // no password
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        const std::string out = parse_quietly(c.line + GROUP);
        // A refused pass line adds no user and counts one ignored line.
        if (!c.name) {
            EXPECT_EQ(user_count, 0);
            EXPECT_EQ(settings_ignored, 1) << out;
            continue;
        }
        ASSERT_EQ(user_count, 1);
        EXPECT_STREQ(user_table[0].name, c.name);
        EXPECT_EQ(user_table[0].password, c.password);
        // A pass line alone gives no all-groups access.
        EXPECT_EQ(user_table[0].all_groups, 0);
    }
}

TEST(SettingsUsers, many_users_are_all_kept_and_found_by_name) {
    std::string text;
    // 5000 users are read, each with its own password, e.g. user63 with pw63.
    for (int i = 0; i < 5000; i++) text += "pass:user" + std::to_string(i) + " pw" + std::to_string(i) + "\n";
    // local.b is the second group, index 1, and names only user4321.
    parse_quietly(text + GROUP + "\nlocal.b 2 0 %user4321\n");
    ASSERT_EQ(user_count, 5000);
    EXPECT_EQ(find_user("user4999"), 4999);
    EXPECT_STREQ(user_table[find_user("user63")].password, "pw63");
    // A name that was never defined gives -1.
    EXPECT_EQ(find_user("user5000"), -1);
    EXPECT_TRUE(has_bit(4321, 1));
    // The neighbour user4320 gets no bit, so the bit follows the name, not the position.
    EXPECT_FALSE(has_bit(4320, 1));
    EXPECT_EQ(group_count, 2);
}

// The example of the developers' guide, line by line.
const char* const EXAMPLE =
    "# spool on drive D\n"
    "root:/srv/zovo/spool\n"
    "port:119\n"
    "logfile:/srv/zovo/log/%Y%m%d.log\n"
    "pass:staff1 s3cret\n"
    "user: 192.168.1.* %staff1\n"
    "reject: 192.168.1.13\n"
    "expire:86400 3:30\n"
    "local.misc 1 86400\n"
    "local.staff 2 0 10.0.0.* %staff1\n";

// Traces the example file: the user line's 192.168.1.* and the group line's 10.0.0.* make the
// allowed list, closed by the end marker; the daily time 3:30 is stored as hour 3, minute 30, not
// yet done.
TEST(SettingsTables, example_file_builds_hosts_rejects_times_groups_and_users) {
    parse_quietly(EXAMPLE);
    EXPECT_STREQ(settings.root, "/srv/zovo/spool");
    EXPECT_EQ(show_list(allowed()), show_list({box(ip(192, 168, 1, 0), ip(192, 168, 1, 255)),
                                               box(ip(10, 0, 0, 0), ip(10, 0, 0, 255)), END}));
    EXPECT_EQ(show_list(rejects()), show_list({box(ip(192, 168, 1, 13), ip(192, 168, 1, 13))}));
    EXPECT_EQ(settings.expire, 86400);
    ASSERT_EQ(expire_time_count, 1);
    EXPECT_EQ(expire_times[0].done, 0);
    EXPECT_EQ(expire_times[0].hour, 3);
    EXPECT_EQ(expire_times[0].minute, 30);

    ASSERT_EQ(group_count, 2);
    // Entry 0 of group_access_list is an end marker that no group's run starts at, so each group's
    // access_start is at least 1.
    EXPECT_EQ(show(group_access_list[0]), show(END));  // entry 0 belongs to no group
    EXPECT_STREQ(group_table[0].name, "local.misc");
    EXPECT_EQ(group_table[0].group_id, 1);
    EXPECT_EQ(group_table[0].expire_age, 86400);
    // local.misc names no host or user, so its run is the single every-address entry at 1.
    EXPECT_EQ(group_table[0].access_start, 1);
    EXPECT_EQ(show_list(run_of(0)), show_list({EVERY}));
    EXPECT_STREQ(group_table[1].name, "local.staff");
    EXPECT_EQ(group_table[1].expire_age, 2147483647);
    // local.staff's run starts right after local.misc's one entry: its host range, then the end
    // marker.
    EXPECT_EQ(group_table[1].access_start, 2);
    EXPECT_EQ(show_list(run_of(1)), show_list({box(ip(10, 0, 0, 0), ip(10, 0, 0, 255)), END}));

    int staff = find_user("staff1");
    ASSERT_GE(staff, 0);
    // %staff1 on the user line makes staff1 an all-groups user.
    EXPECT_EQ(user_table[staff].all_groups, 1);
    EXPECT_TRUE(has_bit(staff, 0));  // open group, all-groups user
    EXPECT_TRUE(has_bit(staff, 1));  // named on the group line
}

TEST(SettingsTables, reading_twice_gives_identical_tables_and_a_new_generation) {
    // After the first read, everything is copied: whole arrays, unused tails included, then every
    // count and the generation.
    parse_quietly(EXAMPLE);
    const std::string users = users_text();
    // Full table sizes, so entries beyond the counts must match after the second read as well.
    AddressRange hosts[MAX_ALLOWED_HOSTS + 1], rej[MAX_REJECTS], access[MAX_GROUP_ACCESS + 1];
    ExpireTime times[MAX_EXPIRE_TIMES];
    memcpy(hosts, allowed_hosts, sizeof hosts);
    memcpy(rej, reject_list, sizeof rej);
    memcpy(access, group_access_list, sizeof access);
    memcpy(times, expire_times, sizeof times);
    int counts[] = {user_count,         allowed_host_count, reject_count,
                    group_access_count, expire_time_count,  group_count};
    int generation = settings_generation;

    parse_quietly(EXAMPLE);
    EXPECT_EQ(users, users_text());
    EXPECT_EQ(memcmp(hosts, allowed_hosts, sizeof hosts), 0);
    EXPECT_EQ(memcmp(rej, reject_list, sizeof rej), 0);
    EXPECT_EQ(memcmp(access, group_access_list, sizeof access), 0);
    EXPECT_EQ(memcmp(times, expire_times, sizeof times), 0);
    int again[] = {user_count,         allowed_host_count, reject_count,
                   group_access_count, expire_time_count,  group_count};
    EXPECT_EQ(memcmp(counts, again, sizeof counts), 0);
    // Each read moves settings_generation on by exactly one.
    EXPECT_EQ(settings_generation, generation + 1);
}

TEST(SettingsTables, user_tokens_see_only_users_defined_above_them) {
    // %late on the user line and on group "open" come before pass:late, so neither gives late
    // anything; on "closed", after it, it gives the bit for index 1. %ghost names no user at all.
    parse_quietly(
        "user: %late\n"
        "open 1 0 %late\n"
        "pass:late pw\n"
        "closed 2 0 %late\n"
        "nobody 3 0 %ghost\n");
    int late = find_user("late");
    ASSERT_GE(late, 0);
    EXPECT_EQ(user_table[late].all_groups, 0);
    EXPECT_FALSE(has_bit(late, 0));
    EXPECT_TRUE(has_bit(late, 1));
    // Groups naming only users are closed to every address.
    EXPECT_EQ(show_list(run_of(0)), show_list({END}));
    EXPECT_EQ(show_list(run_of(1)), show_list({END}));
    EXPECT_EQ(show_list(run_of(2)), show_list({END}));
}

TEST(SettingsTables, all_groups_users_get_only_the_groups_open_to_every_address) {
    // %boss on the user line makes boss an all-groups user. Such a user gets bits for public and
    // news, which name no hosts, but not for staff, which is limited to 10.0.0.*. clerk has no
    // all-groups access and no group naming him.
    parse_quietly(
        "pass:boss pw\n"
        "pass:clerk pw\n"
        "user: %boss 127.0.0.1\n"
        "public 1 0\n"
        "staff 2 0 10.0.0.*\n"
        "news 3 7\n");
    int boss = find_user("boss"), clerk = find_user("clerk");
    EXPECT_TRUE(has_bit(boss, 0));
    EXPECT_FALSE(has_bit(boss, 1));
    EXPECT_TRUE(has_bit(boss, 2));
    EXPECT_FALSE(has_bit(clerk, 0));
    EXPECT_FALSE(has_bit(clerk, 2));
}

TEST(SettingsTables, allowed_hosts_admit_every_address_without_user_line_hosts) {
    // Without host tokens on a user line, entry 0 of the allowed list is the every-address entry
    // and no end marker follows it. With a user-line host, as in the last case, the list is that
    // host, then the group-line hosts, then the end marker.
    struct Case {
        const char* text;
        std::vector<AddressRange> hosts;
    } cases[] = {
        {"g 1 0\n", {EVERY}},
        // group-line hosts are listed, but entry 0 admits everyone first
        {"g 1 0 10.0.0.1 10.0.0.2\n", {EVERY, box(ip(10, 0, 0, 2), ip(10, 0, 0, 2))}},
        {"pass:u p\nuser: %u\ng 1 0 10.0.0.1\n", {EVERY}},
        {"user: 127.0.0.1\ng 1 0 10.0.0.1\n",
         {box(ip(127, 0, 0, 1), ip(127, 0, 0, 1)), box(ip(10, 0, 0, 1), ip(10, 0, 0, 1)), END}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        parse_quietly(c.text);
        EXPECT_EQ(show_list(allowed()), show_list(c.hosts));
    }
}

// A host token that fails to parse never widens access. On a user line, the hosts that do parse
// are kept and the list ends with the end marker, so a list with nothing left admits no one. On a
// group line the run is closed: only the end marker, or the good hosts followed by it.
TEST(SettingsTables, host_tokens_that_fail_close_the_list_instead_of_opening_it) {
    struct Case {
        const char* text;
        std::vector<AddressRange> hosts;
        std::vector<AddressRange> run;
        const char* named;  // the token the console message names
    } cases[] = {
        {"user: 127.0.0.x\ng 1 0\n", {END}, {EVERY}, "127.0.0.x"},
        {"user: no-such-host.invalid 10.0.0.1\ng 1 0\n",
         {box(ip(10, 0, 0, 1), ip(10, 0, 0, 1)), END},
         {EVERY},
         "no-such-host.invalid"},
        {"g 1 0 127.0.0.x\n", {EVERY}, {END}, "127.0.0.x"},
        {"g 1 0 10.[3-1].*.*\n", {EVERY}, {END}, "10.[3-1].*.*"},
        {"g 1 0 10.0.0.300 127.0.0.1\n",
         {EVERY},
         {box(ip(127, 0, 0, 1), ip(127, 0, 0, 1)), END},
         "10.0.0.300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = parse_quietly(c.text);
        EXPECT_EQ(show_list(allowed()), show_list(c.hosts));
        EXPECT_EQ(show_list(run_of(0)), show_list(c.run));
        // The console message names the token that failed.
        EXPECT_NE(out.find(c.named), std::string::npos) << out;
    }
}

// Descriptions are kept by group name, before or after the group's line; a
// later one replaces an earlier one, and one without a group or text is
// reported and dropped.
TEST(SettingsTables, description_lines_describe_groups_by_name) {
    // Descriptions are matched to groups by name without regard to case and may come before the
    // group's line. Their text is kept with its inner spaces and without blanks at the ends; the
    // second local.dev line replaces the first. A text longer than MAX_DESCRIPTION_TEXT is cut and
    // counted as mended.
    std::string out = parse_quietly(
        "description: Local.Misc  Talk about   anything  \n"
        "local.misc 1 0\nlocal.dev 2 0\n"
        "description: local.dev first\ndescription: local.dev second\n"
        "description: local.gone Gone\ndescription: local.misc\n"
        "description: local.long " +
        std::string(300, 'd') + "\nlocal.long 3 0\n");
    // The lookup ignores case as well: "LOCAL.MISC" finds the description given as "Local.Misc".
    ASSERT_NE(group_description("LOCAL.MISC"), nullptr);
    EXPECT_STREQ(group_description("local.misc"), "Talk about   anything");
    EXPECT_STREQ(group_description("local.dev"), "second");
    EXPECT_EQ(strlen(group_description("local.long")), size_t(MAX_DESCRIPTION_TEXT));
    EXPECT_EQ(settings_ignored, 2) << out;  // local.gone names no group; local.misc has no text
    EXPECT_EQ(settings_mended, 1) << out;   // the long text is cut
    EXPECT_NE(out.find("no such group): description: local.gone Gone"), std::string::npos) << out;

    // A read without description lines drops those of the read before.
    parse_quietly(GROUP);
    EXPECT_EQ(group_description("local.misc"), nullptr);
}

TEST(SettingsTables, reject_lines_keep_the_tokens_that_parse) {
    // bogus.invalid does not resolve and is dropped; the two tokens that parse are kept in order.
    parse_quietly("reject: 192.168.1.13 bogus.invalid\nreject:10.*.*.*" + std::string(GROUP));
    EXPECT_EQ(show_list(rejects()), show_list({box(ip(192, 168, 1, 13), ip(192, 168, 1, 13)),
                                               box(ip(10, 0, 0, 0), ip(10, 255, 255, 255))}));
}

// Each expire line sets the interval and replaces the whole list of daily times. The times are
// read until the first one that does not parse: "3:30 noon 4:00" keeps only 3:30, and "3 :30"
// gives none. Without an expire line the interval is 0 and there are no times.
TEST(SettingsTables, expire_lines_set_the_interval_and_replace_the_daily_times) {
    struct Case {
        const char* text;
        int expire;
        std::vector<std::pair<int, int>> times;
    } cases[] = {
        {"expire:86400 3:30 15:00", 86400, {{3, 30}, {15, 0}}},
        {"expire:100 1:00\nexpire:0 2:15", 0, {{2, 15}}},
        {"expire:3600 3:30 noon 4:00", 3600, {{3, 30}}},
        {"expire:3600 3 :30", 3600, {}},
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        parse_quietly(std::string(c.text) + GROUP);
        EXPECT_EQ(settings.expire, c.expire);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < expire_time_count; i++) {
            // Every time starts out not done.
            EXPECT_EQ(expire_times[i].done, 0);
            got.push_back({expire_times[i].hour, expire_times[i].minute});
        }
        EXPECT_EQ(got, c.times);
    }
}

TEST(SettingsTables, group_lines_that_would_corrupt_the_table_are_ignored) {
    // Group ids outside 0..65535 (70000, -1) are dropped, as is a second group with id 5, whose
    // host is not taken either; ids 65535 and 0 are kept. A 40-character name is cut to 32.
    std::string out = parse_quietly(
        "a 70000 0\n"
        "b -1 0\n"
        "c 5 0\n"
        "d 5 0 10.0.0.1\n"
        "e 65535 0\n"
        "f 0 0\n" +
        std::string(40, 'n') + " 9 0\n");
    ASSERT_EQ(group_count, 4);
    EXPECT_STREQ(group_table[0].name, "c");
    EXPECT_EQ(group_table[1].group_id, 65535);
    EXPECT_EQ(group_table[2].group_id, 0);
    EXPECT_EQ(std::string(group_table[3].name), std::string(32, 'n'));
    EXPECT_EQ(show_list(allowed()), show_list({EVERY}));  // the dropped line's host was not taken
    // Dropped group lines are reported by their text.
    EXPECT_NE(out.find("a 70000 0"), std::string::npos);
    EXPECT_NE(out.find("d 5 0 10.0.0.1"), std::string::npos);

    std::string many;
    for (int i = 0; i < 40; i++) many += "g" + std::to_string(i) + " " + std::to_string(i) + " 0\n";
    // Forty groups with distinct ids: only the first MAX_GROUPS are kept, in file order, so index
    // 31 is g31.
    parse_quietly(many);
    ASSERT_EQ(group_count, MAX_GROUPS);
    EXPECT_STREQ(group_table[31].name, "g31");
}

TEST(SettingsTables, full_tables_drop_extra_entries_and_keep_every_run_closed) {
    // 240 distinct hosts "1.a.b.c" fit on one line of at most 2047 characters.
    std::string hosts;
    for (int i = 0; i < 240; i++)
        hosts += " 1." + std::to_string(i / 100) + "." + std::to_string(i / 10 % 10) + "." +
                 std::to_string(i % 10);
    std::string text = "big 1 0" + hosts + "\n";
    // The group line must fit in one 2047-character piece, or it would be split into other lines.
    ASSERT_LT(text.size(), 2047u);
    // Groups 2 to 32 name only the undefined user u, so each one's run is just an end marker and
    // takes one entry.
    for (int i = 2; i <= 32; i++) text += "small" + std::to_string(i) + " " + std::to_string(i) + " 0 %u\n";
    parse_quietly(text);
    ASSERT_EQ(group_count, MAX_GROUPS);
    // The total never exceeds MAX_GROUP_ACCESS, however many hosts are given.
    EXPECT_LE(group_access_count, MAX_GROUP_ACCESS);
    for (int g = 0; g < group_count; g++) {
        SCOPED_TRACE(g);
        // Every group's run ends with the end marker, even when the table is full.
        EXPECT_EQ(show(run_of(g).back()), show(END));
    }
    // The big group keeps its first hosts in order, leaving room for the
    // closing entries of all the other groups.
    std::vector<AddressRange> big = run_of(0);
    // The big run has MAX_GROUP_ACCESS - MAX_GROUPS entries: the rest of the table, after entry 0
    // and one end marker for each of the other groups. Host 222 being its second to last entry
    // means hosts 0..222 are kept, followed by the end marker.
    EXPECT_EQ(big.size(), size_t(MAX_GROUP_ACCESS - 1 - MAX_GROUPS + 1));
    EXPECT_EQ(show(big[0]), show(box(ip(1, 0, 0, 0), ip(1, 0, 0, 0))));
    EXPECT_EQ(show(big[big.size() - 2]), show(box(ip(1, 2, 2, 2), ip(1, 2, 2, 2))));  // host 222

    // 600 user-line hosts and 300 rejects over several lines, 30 daily times.
    std::string lines;
    for (int i = 0; i < 600; i++) {
        // Every 100 hosts start a new user line, so 600 hosts take six lines and no line reaches
        // the piece limit.
        if (i % 100 == 0) lines += "\nuser:";
        // Host i is 10.1.(i/256).(i%256); host 511, for example, is 10.1.1.255.
        lines += " 10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    }
    for (int i = 0; i < 300; i++) {
        if (i % 100 == 0) lines += "\nreject:";
        // Rejects use 10.2.(i/256).(i%256), so reject 255 is 10.2.0.255.
        lines += " 10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    }
    lines += "\nexpire:0";
    // Thirty daily times, 1:00 to 1:29, on one expire line.
    for (int i = 0; i < 30; i++) lines += " 1:" + std::to_string(i);
    parse_quietly(lines + GROUP);
    // The allowed list keeps MAX_ALLOWED_HOSTS hosts and adds one more entry for the end marker.
    EXPECT_EQ(allowed_host_count, MAX_ALLOWED_HOSTS + 1);
    EXPECT_EQ(show(allowed_hosts[MAX_ALLOWED_HOSTS]), show(END));
    EXPECT_EQ(show(allowed_hosts[MAX_ALLOWED_HOSTS - 1]), show(box(ip(10, 1, 1, 255), ip(10, 1, 1, 255))));
    EXPECT_EQ(reject_count, MAX_REJECTS);
    EXPECT_EQ(show(reject_list[MAX_REJECTS - 1]), show(box(ip(10, 2, 0, 255), ip(10, 2, 0, 255))));
    EXPECT_EQ(expire_time_count, MAX_EXPIRE_TIMES);
    // The times kept are the first ones, in order, so time 23 has minute 23.
    EXPECT_EQ(expire_times[23].minute, 23);
}

TEST(HostPatterns, addresses_octet_patterns_and_names) {
    struct Case {
        const char* token;
        bool ok;
        uint32_t low, high;
    } cases[] = {
        {"127.0.0.1", true, ip(127, 0, 0, 1), ip(127, 0, 0, 1)},
        {"192.168.1.*", true, ip(192, 168, 1, 0), ip(192, 168, 1, 255)},
        {"10.[0-3].*.*", true, ip(10, 0, 0, 0), ip(10, 3, 255, 255)},
        {"10.0.0.[5-5]", true, ip(10, 0, 0, 5), ip(10, 0, 0, 5)},
        {"172.16.[16-31].1x", true, ip(172, 16, 16, 1), ip(172, 16, 31, 1)},  // leading digits count
        {"000000000001.2.3.*", true, ip(1, 2, 3, 0), ip(1, 2, 3, 255)},       // 12-character part
        {"localhost", true, ip(127, 0, 0, 1), ip(127, 0, 0, 1)},
        {"0000000000001.2.3.*", false, 0, 0},  // 13-character part
        {"127.0.0.x", false, 0, 0},
        {"10.0.0.256", false, 0, 0},
        {"10.0.0.[0-256]", false, 0, 0},
        {"10.[3-1].*.*", false, 0, 0},
        {"10.[1-].*.*", false, 0, 0},
        {"1.2.*", false, 0, 0},
        {"10..*.*", false, 0, 0},
        {"*.0.0.1", false, 0, 0},  // a name, and it does not resolve
        {"no-such-host.invalid", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        // The range starts filled with a value no expected case uses, so a successful parse must
        // set both ends to match.
        AddressRange r{0xAAAAAAAA, 0xAAAAAAAA};
        // The parse succeeds or fails exactly as the case says; on failure the range is not
        // checked.
        ASSERT_EQ(parse_host_pattern(c.token, &r), c.ok);
        if (c.ok) {
            EXPECT_EQ(show(r), show(box(c.low, c.high)));
        }
    }
}

TEST(HostPatterns, octet_parts) {
    struct Case {
        const char* part;
        bool ok;
        // Worked parts: "07x" is 7; "*" is 0..255; "[2-9]" is 2..9. 256, 99999999999 (no wrap into
        // range), a reversed range, a negative bound, a bound over 255, a letter and the empty
        // part all fail.
        int low, high;
    } cases[] = {
        {"7", true, 7, 7},       {"255", true, 255, 255},      {"07x", true, 7, 7},
        {"*", true, 0, 255},     {"[2-9]", true, 2, 9},        {"[0-255]", true, 0, 255},
        {"256", false, 0, 0},    {"99999999999", false, 0, 0}, {"[9-2]", false, 0, 0},
        {"[-1-3]", false, 0, 0}, {"[0-300]", false, 0, 0},     {"x", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        // Both bounds start at -1, so a successful parse must set them.
        int low = -1, high = -1;
        ASSERT_EQ(parse_octet_pattern(c.part, &low, &high), c.ok);
        if (c.ok) {
            EXPECT_EQ(low, c.low);
            EXPECT_EQ(high, c.high);
        }
    }
}

// ---- the README and the shipped samples follow the table ---------------------

std::string source_file(const std::string& relative) {
    // Reads a file relative to the source tree the tests were built from; a file that cannot be
    // read gives empty text.
    std::ifstream in(std::string(ZOVO_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every numeric and flag setting has its line in the README's table of
// settings, with the default and the range the reader uses.
TEST(SettingsDocs, the_readme_table_gives_each_setting_its_default_and_range) {
    std::string readme = source_file("README.md");
    // The settings section must exist before its rows are looked for.
    ASSERT_NE(readme.find("## Settings"), std::string::npos);
    for (const SettingRow& row : setting_rows()) {
        SCOPED_TRACE(row.key);
        // The row's cells as setting_markdown_row writes them; the README must have a line that
        // starts with exactly these cells.
        std::string cells = setting_markdown_row(row);
        EXPECT_NE(readme.find("\n" + cells + " "), std::string::npos)
            << "README.md has no line beginning " << cells << " (zovo --settings-table prints them)";
    }
}

// The sample ./run.sh starts and the settings the package installs read with
// nothing ignored or mended, and each commented-out "#key:value" line of the
// package's settings shows the key's default, as its head says.
TEST(SettingsDocs, the_shipped_samples_read_cleanly_and_show_the_defaults) {
    // Both samples must give at least one group and read with no line ignored or mended.
    for (const char* file : {"examples/zovo.rc", "packaging/zovo.rc.in"}) {
        SCOPED_TRACE(file);
        std::string text = source_file(file);
        ASSERT_FALSE(text.empty());
        std::string out = parse_quietly(text);
        EXPECT_GT(group_count, 0);
        EXPECT_EQ(settings_ignored, 0) << out;
        EXPECT_EQ(settings_mended, 0) << out;
    }
    std::istringstream lines(source_file("packaging/zovo.rc.in"));
    int shown = 0;
    for (std::string line; std::getline(lines, line);) {
        // Only lines starting "#" with no blank after it are commented-out settings; "# text"
        // lines are prose.
        if (line.size() < 2 || line[0] != '#' || line[1] == ' ') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // substr(1, colon) takes the key with its colon: for "#port:119" the colon is at 5, giving
        // "port:".
        const SettingRow* row = find_setting_row(line.substr(1, colon).c_str());
        // Lines naming no key, or a key whose default is decided after the last line, are skipped.
        if (row == nullptr || strcmp(row->initial, "-1") == 0) continue;
        SCOPED_TRACE(line);
        std::string value = line.substr(colon + 1);
        // Blanks after the colon are dropped before comparing, so "#port: 119" also shows 119.
        value.erase(0, value.find_first_not_of(" \t"));
        EXPECT_EQ(value, row->initial);
        shown++;
    }
    // More than ten keys must be shown, so the loop did find lines to check.
    EXPECT_GT(shown, 10);
}

// ---- finding zovo.rc ---------------------------------------------------------

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs read_settings from inside dir as the current directory.
struct InDirectory {
    // Remembers the current directory, or "/" if it cannot be read, and moves into dir; the
    // destructor moves back.
    explicit InDirectory(const std::string& dir) {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() { EXPECT_EQ(chdir(old.c_str()), 0); }
    std::string old;
};

// Sets the two paths read_settings looks at; snprintf cuts a path that is too long and always ends
// it with a NUL.
void set_paths(const std::string& settings_file, const std::string& program) {
    snprintf(settings_path, sizeof settings_path, "%s", settings_file.c_str());
    snprintf(module_path, sizeof module_path, "%s", program.c_str());
}

TEST(ReadSettings, finds_the_file_by_path_then_current_then_program_directory) {
    TempDir named, current, program, empty;
    write_file(named.path() + "/my.rc", "port:1001\nlocal.misc 1 0\n");
    write_file(current.path() + "/zovo.rc", "port:1002\nlocal.misc 1 0\n");
    write_file(program.path() + "/zovo.rc", "port:1003\nlocal.misc 1 0\nroot:/srv/spool/\n");
    console_enabled = 0;

    {
        InDirectory in(current.path());
        set_paths(named.path() + "/my.rc", program.path() + "/zovo");
        read_settings();
        EXPECT_EQ(settings.port, 1001);
        EXPECT_EQ(std::string(settings.root), named.path());

        // A named file that does not exist moves on to the current directory with no error.
        set_paths(named.path() + "/missing.rc", program.path() + "/zovo");  // falls back silently
        read_settings();
        EXPECT_EQ(settings.port, 1002);
        EXPECT_EQ(std::string(settings.root), current.path());
    }
    {
        InDirectory in(empty.path());
        // An empty settings path skips the first step; the empty current directory has no zovo.rc,
        // so the one beside the program is read.
        set_paths("", program.path() + "/zovo");
        int generation = settings_generation;
        read_settings();
        EXPECT_EQ(settings.port, 1003);
        // The file's root is taken with its trailing slash dropped.
        EXPECT_STREQ(settings.root, "/srv/spool");  // the file's own root wins
        EXPECT_EQ(settings_generation, generation + 1);
    }
    // Clears both paths and turns console output back on, so later tests start from the same
    // state.
    set_paths("", "");
    console_enabled = 1;
}

// users_file: a relative path is taken from the directory the settings file
// was found in (not from a root: line or the current directory); a path too
// long for the field is refused, never cut into another file's path.
TEST(ReadSettings, users_file_paths_are_taken_from_the_settings_directory) {
    TempDir dir, current;
    // The current directory is a different directory, so a relative users_file taken from it would
    // not match.
    InDirectory in(current.path());
    struct Case {
        std::string text;
        // Worked paths: "users" becomes the settings directory plus "/users", and a root line does
        // not change that; an absolute path stays as it is; a 513-character path is refused,
        // counted as ignored, and leaves the field empty.
        std::string path;  // settings.users_file after the read
        int ignored;
    } cases[] = {
        {"users_file: users\n", dir.path() + "/users", 0},
        {"root:/srv/spool\nusers_file:etc/users\n", dir.path() + "/etc/users", 0},
        {"users_file:" + dir.path() + "/abs/users\n", dir.path() + "/abs/users", 0},
        {"users_file:/" + std::string(512, 'u') + "\n", "", 1},
        {"", "", 0},
    };
    // A users file that cannot be read stops a start, so each one named exists.
    mkdir((dir.path() + "/etc").c_str(), 0700);
    mkdir((dir.path() + "/abs").c_str(), 0700);
    for (const char* name : {"/users", "/etc/users", "/abs/users"}) write_file(dir.path() + name, "");
    console_enabled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case writes its own zovo.rc in dir and names it directly.
        write_file(dir.path() + "/zovo.rc", c.text + GROUP);
        set_paths(dir.path() + "/zovo.rc", "");
        read_settings();
        EXPECT_EQ(std::string(settings.users_file), c.path);
        EXPECT_EQ(settings_ignored, c.ignored);
    }
    set_paths("", "");
    console_enabled = 1;
}

// The whole file or nothing: up to the limit it is read whole, beyond it
// (a device that never ends too) it is refused.
TEST(ReadSettings, files_longer_than_the_limit_are_refused_whole) {
    // read_settings_file gives the whole text when the file has at most SETTINGS_FILE_LIMIT bytes
    // and refuses one more byte than that; an empty file is read too.
    TempDir dir;
    struct Case {
        size_t length;
        bool read;
    } cases[] = {{0, true}, {SETTINGS_FILE_LIMIT, true}, {SETTINGS_FILE_LIMIT + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        write_file(dir.path() + "/zovo.rc", std::string(c.length, '#'));
        FILE* f = fopen((dir.path() + "/zovo.rc").c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string text;
        EXPECT_EQ(read_settings_file(f, &text), c.read);
        if (c.read) {
            EXPECT_EQ(text.size(), c.length);
        }
        fclose(f);
    }
    // /dev/zero never ends: the read is refused, and the text it gathered never grows past the
    // limit.
    FILE* zero = fopen("/dev/zero", "r");
    ASSERT_NE(zero, nullptr);
    std::string text;
    EXPECT_FALSE(read_settings_file(zero, &text));
    EXPECT_LE(text.size(), SETTINGS_FILE_LIMIT);
    fclose(zero);
}

// The exit predicate for EXPECT_EXIT: any normal exit passes, whatever its status code.
bool exited(int status) { return WIFEXITED(status); }

TEST(ReadSettingsDeathTest, ends_the_process_without_a_file_or_without_a_group) {
    // The threadsafe style runs each death test in a freshly started copy of the test program, so
    // the exit only ends that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir empty, nogroup;
    write_file(nogroup.path() + "/zovo.rc", "port:1001\n# no group\n");
    {
        InDirectory in(empty.path());
        // No file anywhere: the named file is missing, and neither the empty current directory nor
        // the program's directory has zovo.rc.
        set_paths(empty.path() + "/missing.rc", empty.path() + "/zovo");
        EXPECT_EXIT(read_settings(), exited, "");
        // A file that reads but has no group line also ends the process.
        set_paths(nogroup.path() + "/zovo.rc", empty.path() + "/zovo");
        EXPECT_EXIT(read_settings(), exited, "");
        // A file over the limit is never started on in part; the process ends instead.
        set_paths("/dev/zero", empty.path() + "/zovo");  // never a start on part of a file
        EXPECT_EXIT(read_settings(), exited, "");
    }
    set_paths("", "");
}

}  // namespace
