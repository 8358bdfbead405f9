// Access control: octet-wise address ranges and end markers, the host lists,
// group access by host and by user, the argument word, and AUTHINFO.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/login_failures.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "connection/access.h"
#include "connection/session.h"
#include "store/spool.h"
#include "tests/unit/session_pair.h"

namespace {

// Unit tests for the access checks, which read global tables; ip turns dotted text into the
// network-order s_addr and fails the test on a bad address. Each test writes the globals it reads
// (allowed_hosts, reject_list, group_access_list, group_table, user_table, settings), and several
// put values back for later tests. GroupAccess builds a ten-group layout that Authinfo reuses, and
// the AUTHINFO tests run cmd_authinfo on a SessionPair's line buffer and compare everything the
// client side received.
uint32_t ip(const char* dotted) {
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &address), 1) << dotted;
    return address.s_addr;
}

// A range as its low and high bound, both in network order.
AddressRange range(const char* low, const char* high) { return {ip(low), ip(high)}; }

TEST(AddressRanges, each_octet_is_bounded_separately) {
    struct Case {
        const char *low, *high, *address;
        int inside;
    };
    const Case cases[] = {
        {"10.1.0.5", "10.1.255.9", "10.1.77.7", 1},
        {"10.1.0.5", "10.1.255.9", "10.1.77.10", 0},  // numerically between the bounds
        {"10.0.0.5", "10.0.1.10", "10.0.0.7", 1},
        {"10.0.0.5", "10.0.1.10", "10.0.1.7", 1},
        {"10.0.0.5", "10.0.1.10", "10.0.0.200", 0},
        {"192.168.0.0", "192.168.255.255", "192.168.3.4", 1},
        {"192.168.0.0", "192.168.255.255", "192.169.3.4", 0},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", 1},
        {"127.0.0.1", "127.0.0.1", "127.0.0.2", 0},
        {"0.0.0.0", "255.255.255.255", "255.255.255.255", 1},
        {"0.0.0.0", "255.255.255.255", "0.0.0.0", 1},
        {"255.255.255.255", "0.0.0.0", "255.255.255.255", 0},
        {"255.255.255.255", "0.0.0.0", "0.0.0.0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(address_in_range(ip(c.address), ip(c.low), ip(c.high)), c.inside)
            << c.address << " in " << c.low << "-" << c.high;
}

TEST(AddressRanges, end_marker_is_decided_by_the_last_differing_octet) {
    struct Case {
        const char *low, *high;
        bool marker;
    };
    const Case cases[] = {
        {"255.255.255.255", "0.0.0.0", true},
        {"0.0.0.0", "255.255.255.255", false},
        {"10.0.0.1", "10.0.0.1", false},
        {"10.0.0.9", "10.0.0.1", true},
        {"10.5.0.0", "10.1.0.0", true},
        // Empty (no third octet fits) but its last octet rises: not a marker.
        {"10.0.5.0", "10.0.1.9", false},
        {"10.0.1.9", "10.0.5.0", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_end_marker(range(c.low, c.high)), c.marker) << c.low << "-" << c.high;
}

TEST(HostLists, allowed_hosts_scan_stops_at_a_match_or_a_marker) {
    settings.show_debug = 0;
    // A single EVERY_ADDRESS at the front accepts any address; 0 means allowed, -1 refused.
    allowed_hosts[0] = EVERY_ADDRESS;
    EXPECT_EQ(allowed_host_check(ip("8.8.8.8")), 0);
    EXPECT_EQ(allowed_host_check(ip("0.0.0.0")), 0);

    allowed_hosts[0] = range("192.168.1.0", "192.168.1.255");
    allowed_hosts[1] = range("10.0.0.0", "10.0.0.255");
    allowed_hosts[2] = END_MARKER;
    allowed_hosts[3] = EVERY_ADDRESS;  // behind the marker: never reached
    EXPECT_EQ(allowed_host_check(ip("192.168.1.5")), 0);
    EXPECT_EQ(allowed_host_check(ip("10.0.0.200")), 0);
    EXPECT_EQ(allowed_host_check(ip("10.0.1.1")), -1);

    // An empty range that reads as a marker ends the scan early.
    allowed_hosts[0] = range("10.0.0.9", "10.0.0.1");
    EXPECT_EQ(allowed_host_check(ip("10.0.0.200")), -1);
}

TEST(HostLists, allowed_hosts_scan_stays_inside_a_list_without_marker) {
    // Every slot up to and including MAX_ALLOWED_HOSTS holds one address and none is a marker, so
    // the scan must end at the array's bound and refuse.
    for (int i = 0; i <= MAX_ALLOWED_HOSTS; ++i) allowed_hosts[i] = range("10.0.0.1", "10.0.0.1");
    EXPECT_EQ(allowed_host_check(ip("10.0.0.2")), -1);
    // Restored so later tests see an open host list.
    allowed_hosts[0] = EVERY_ADDRESS;
}

TEST(HostLists, reject_list_is_scanned_by_its_count) {
    settings.show_debug = 0;
    // reject_check answers 0 for a listed address and -1 otherwise; with a count of 0 nothing is
    // listed.
    reject_count = 0;
    EXPECT_EQ(reject_check(ip("192.168.1.77")), -1);
    reject_list[0] = range("10.0.0.13", "10.0.0.13");
    reject_list[1] = range("192.168.1.0", "192.168.1.255");
    reject_list[2] = EVERY_ADDRESS;  // beyond the count
    reject_count = 2;
    EXPECT_EQ(reject_check(ip("192.168.1.77")), 0);
    EXPECT_EQ(reject_check(ip("10.0.0.13")), 0);
    EXPECT_EQ(reject_check(ip("192.168.2.77")), -1);
    // Reset so later tests reject nothing.
    reject_count = 0;
}

// Groups: 0 open to every address, 1 open to 10.0.0.*, 2 named only users,
// 3 behind an empty range, 9 open to nobody by host. User 0 may read 1, 2, 9.
class GroupAccess : public ::testing::Test {
protected:
    // access_start is each group's first index in group_access_list, and its run goes on to the
    // next marker: group 0 reads EVERY_ADDRESS at 1, group 1 reads the 10.0.0.* range at 2 and
    // stops at 3, groups 2 and 4 to 9 start on the marker at 4 and pass no address, and group 3
    // starts on the empty range at 5, which reads as a marker.
    void SetUp() override {
        settings.show_debug = 0;
        group_access_list[0] = END_MARKER;
        group_access_list[1] = EVERY_ADDRESS;
        group_access_list[2] = range("10.0.0.0", "10.0.0.255");
        group_access_list[3] = END_MARKER;
        group_access_list[4] = END_MARKER;
        group_access_list[5] = range("10.0.0.9", "10.0.0.1");
        group_access_list[6] = range("10.0.0.0", "10.0.0.255");
        group_access_list[7] = END_MARKER;
        group_access_count = 8;
        const int starts[10] = {1, 2, 4, 5, 4, 4, 4, 4, 4, 4};
        for (int g = 0; g < 10; ++g) {
            snprintf(group_table[g].name, sizeof group_table[g].name, "local.g%d", g);
            group_table[g].access_start = starts[g];
        }
        group_count = 10;
        user_table.clear();
        user_table.add("staff1", 6, "secret", 6);
        // Bit g % 8 of byte g / 8 stands for group g: byte 0 bits 1 and 2 are groups 1 and 2, byte
        // 1 bit 1 is group 9 (8 + 1).
        user_table[0].group_bitmap[0] = (1 << 1) | (1 << 2);
        user_table[0].group_bitmap[1] = 1 << 1;  // group 9
        // Clears the failed-login record so none carries into this test.
        forget_login_failures();
    }
};

TEST_F(GroupAccess, host_runs_decide_by_address) {
    EXPECT_EQ(group_host_check(0, ip("203.0.113.9")), 0);
    EXPECT_EQ(group_host_check(1, ip("10.0.0.7")), 0);
    EXPECT_EQ(group_host_check(1, ip("10.0.1.7")), -1);
    EXPECT_EQ(group_host_check(2, ip("10.0.0.7")), -1);  // users only: no address passes
    EXPECT_EQ(group_host_check(3, ip("10.0.0.7")), -1);  // the empty range ends its run
    // Group numbers below 0 or at MAX_GROUPS are refused.
    EXPECT_EQ(group_host_check(-1, ip("10.0.0.7")), -1);
    EXPECT_EQ(group_host_check(MAX_GROUPS, ip("10.0.0.7")), -1);
}

// A group is readable by address, or by a user only once the password confirmed it (auth_state 1);
// a named but unconfirmed user gets only what the address gets.
TEST_F(GroupAccess, readable_by_host_or_by_a_confirmed_user) {
    SessionPair pair;
    Session* s = &pair.s;
    s->client_addr = ip("192.168.1.5");
    struct Case {
        int auth_user, auth_state;
        std::vector<bool> readable;  // groups 0, 1, 2, 9
    };
    const Case cases[] = {
        {-1, -1, {true, false, false, false}},
        {0, -1, {true, false, false, false}},  // named but not confirmed
        {0, 1, {true, true, true, true}},
    };
    const int groups[] = {0, 1, 2, 9};
    for (const Case& c : cases) {
        s->auth_user = c.auth_user;
        s->auth_state = c.auth_state;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(group_readable(s, groups[i]), c.readable[i])
                << "group " << groups[i] << " user " << c.auth_user << "/" << c.auth_state;
    }
    s->auth_user = 0;
    s->auth_state = 1;
    EXPECT_EQ(group_user_check(s, 8), -1);  // bit 0 of byte 1 is clear
    EXPECT_EQ(group_user_check(s, 9), 0);

    s->auth_user = -1;
    s->client_addr = ip("10.0.0.44");
    EXPECT_TRUE(group_readable(s, 1));
}

// first_argument returns 0 and copies the first word after the command, or -1 when there is none;
// spaces are skipped, a TAB inside the word stays, and a lone "<" before a Message-ID is passed
// over.
TEST(FirstArgument, picks_the_first_word_after_the_command) {
    struct Case {
        const char* line;
        int result;
        const char* word;
    };
    const Case cases[] = {
        {"GROUP local.misc\r\n", 0, "local.misc"},
        {"group   local.misc  extra\r\n", 0, "local.misc"},
        {"ARTICLE\t<0001000000A3@host>\r\n", 0, "<0001000000A3@host>"},
        {"article < <0001000000A3@host>\r\n", 0, "<0001000000A3@host>"},
        {"xover 3-\t9 x\r\n", 0, "3-\t9"},  // a TAB inside the word is kept
        {"LIST\r\n", -1, nullptr},
        {"LIST   \r\n", -1, nullptr},
        {"LIST", -1, nullptr},  // no CR at all: the end of the text stops the scan
        {"LIST active", 0, "active"},
    };
    for (const Case& c : cases) {
        char word[1024] = "unchanged";
        EXPECT_EQ(first_argument(word, c.line), c.result) << c.line;
        if (c.word) {
            EXPECT_STREQ(word, c.word) << c.line;
        }
    }
}

class Authinfo : public GroupAccess {};

// auth_user is the index of the last name given, -1 when it was unknown; auth_state becomes 1 only
// after the right password.
TEST_F(Authinfo, user_and_pass_sequences) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string replies;
        int auth_user, auth_state;
    };
    const Case cases[] = {
        {"name and password",
         {"AUTHINFO USER staff1", "authinfo pass secret"},
         "381 PASS required\r\n281 authinfo succeeded\r\n",
         0,
         1},
        {"keywords in any case",
         {"authinfo uSeR staff1", "AuthInfo PaSs secret"},
         "381 PASS required\r\n281 authinfo succeeded\r\n",
         0,
         1},
        {"names are compared with case",
         {"authinfo user Staff1", "authinfo pass secret"},
         "381 PASS required\r\n481 Authentication failed\r\n",
         -1,
         -1},
        {"passwords are compared with case",
         {"authinfo user staff1", "authinfo pass Secret"},
         "381 PASS required\r\n481 Authentication failed\r\n",
         0,
         -1},
        {"passwords are compared whole",
         {"authinfo user staff1", "authinfo pass secretX", "authinfo pass secre"},
         "381 PASS required\r\n481 Authentication failed\r\n481 Authentication failed\r\n",
         0,
         -1},
        {"a confirmed user cannot authenticate again",
         {"authinfo user staff1", "authinfo pass secret", "authinfo pass wrong", "authinfo user other"},
         "381 PASS required\r\n281 authinfo succeeded\r\n502 Command unavailable\r\n"
         "502 Command unavailable\r\n",
         0,
         1},
        {"an unknown name forgets the earlier one",
         {"authinfo user staff1", "authinfo user nobody", "authinfo pass secret"},
         "381 PASS required\r\n381 PASS required\r\n481 Authentication failed\r\n",
         -1,
         -1},
        {"malformed lines",
         {"authinfo", "authinfo user", "authinfo generic staff1", "authinfo users staff1"},
         "500 What?\r\n500 What?\r\n500 What?\r\n500 What?\r\n",
         -1,
         -1},
        {"pass without user", {"authinfo pass secret"}, "481 Authentication failed\r\n", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no failed logins and a fresh session, so one case's failures do
        // not reach the next.
        forget_login_failures();
        SessionPair pair;
        for (const std::string& line : c.lines) {
            // The session's line is set as a client sends it, CR LF included, before each call.
            snprintf(pair.s.line, sizeof pair.s.line, "%s\r\n", line.c_str());
            cmd_authinfo(&pair.s);
        }
        EXPECT_EQ(pair.client_receives(), c.replies);
        EXPECT_EQ(pair.s.auth_user, c.auth_user);
        EXPECT_EQ(pair.s.auth_state, c.auth_state);
    }
}

TEST_F(Authinfo, names_are_whole_and_the_last_equal_name_wins) {
    // Two users share a 16-character name, at indices 1 and 2 after staff1.
    user_table.add("abcdefghijklmnop", 16, "one", 3);
    user_table.add("abcdefghijklmnop", 16, "two", 3);
    SessionPair pair;
    strcpy(pair.s.line, "AUTHINFO USER abcdefghijklmnopqrst\r\n");
    cmd_authinfo(&pair.s);
    // A longer name with the same first 16 characters matches nobody.
    EXPECT_EQ(pair.s.auth_user, -1);
    strcpy(pair.s.line, "AUTHINFO USER abcdefghijklmnop\r\n");
    cmd_authinfo(&pair.s);
    // Of equal names the later entry, index 2, is chosen, so only its password "two" confirms.
    EXPECT_EQ(pair.s.auth_user, 2);
    strcpy(pair.s.line, "AUTHINFO PASS two\r\n");
    cmd_authinfo(&pair.s);
    EXPECT_EQ(pair.s.auth_state, 1);
}

TEST_F(Authinfo, strict_mode_refuses_a_wrong_password_and_closes) {
    // With req_pass 2 a wrong password for a named user ends the session: 502, a close and
    // SessionEnd thrown.
    settings.req_pass = 2;
    SessionPair pair;
    strcpy(pair.s.line, "authinfo user staff1\r\n");
    cmd_authinfo(&pair.s);
    strcpy(pair.s.line, "authinfo pass wrong\r\n");
    EXPECT_THROW(cmd_authinfo(&pair.s), SessionEnd);
    // Put back before the checks so later tests run with the default.
    settings.req_pass = 0;
    EXPECT_EQ(pair.client_receives(), "381 PASS required\r\n502 no permission\r\n");
    EXPECT_TRUE(pair.client_sees_close());
}

TEST_F(Authinfo, strict_mode_without_a_named_user_answers_481_and_goes_on) {
    settings.req_pass = 2;
    SessionPair pair;
    strcpy(pair.s.line, "authinfo pass wrong\r\n");
    cmd_authinfo(&pair.s);
    settings.req_pass = 0;
    EXPECT_EQ(pair.client_receives(), "481 Authentication failed\r\n");
    // Without a named user the strict mode does not apply: 481 is sent and ended stays 0.
    EXPECT_EQ(pair.s.ended, 0);
}

}  // namespace
