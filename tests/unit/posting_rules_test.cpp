// Posting rules read from settings text and applied to a session: who may
// post where (the group's posters: line, else its read rule), the login
// prompt for groups a login could open, and a re-read that builds the same
// rules again.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "base/posting_rules.h"
#include "base/settings.h"
#include "base/state.h"
#include "connection/access.h"
#include "connection/replies.h"
#include "tests/unit/session_pair.h"

namespace {

ClientAddress client(const char* text) {
    NetAddress a{};
    if (inet_pton(AF_INET6, text, a.bytes) != 1) {
        in_addr v4{};
        EXPECT_EQ(inet_pton(AF_INET, text, &v4), 1) << text;
        return ClientAddress(v4.s_addr);
    }
    return ClientAddress::from_net(a);
}

// Groups 0..3: open, office hosts, alice only, announcements (everyone
// reads; the office's 10.0.1.0/24, 2001:db8::/32 and bob post).
const char* const SETTINGS =
    "pass: alice secret\n"
    "pass: bob secret\n"
    "local.open 1 0\n"
    "local.office 2 0 10.0.0.*\n"
    "local.members 3 0 %alice\n"
    "local.announce 4 0\n"
    "posters: local.announce 10.0.1.0/24 2001:db8::/32 %bob\n";

int read(const char* text) {
    console_enabled = 0;
    return parse_settings_text(text);
}

}  // namespace

TEST(PostingRules, PostersLineStandsInsteadOfTheReadRule) {
    ASSERT_EQ(read(SETTINGS), 4);
    ASSERT_EQ(settings_ignored, 0);
    SessionPair pair;
    Session* s = &pair.s;
    struct Case {
        const char* address;
        int user;  // confirmed user_table index, -1 none
        bool open, office, members, announce;
    } cases[] = {
        {"192.0.2.1", -1, true, false, false, false},
        {"10.0.0.5", -1, true, true, false, false},
        {"10.0.1.5", -1, true, false, false, true},
        {"2001:db8::7", -1, true, false, false, true},
        {"2001:db9::7", -1, true, false, false, false},
        {"::ffff:10.0.1.5", -1, true, false, false, true},  // a mapped peer is that IPv4 client
        {"192.0.2.1", 0, true, false, true, false},           // alice
        {"192.0.2.1", 1, true, false, false, true},           // bob
    };
    for (const Case& c : cases) {
        s->client_addr = client(c.address);
        s->auth_user = c.user;
        s->auth_state = c.user >= 0 ? 1 : -1;
        const std::string what = std::string(c.address) + " user " + std::to_string(c.user);
        EXPECT_EQ(group_postable(s, 0), c.open) << what;
        EXPECT_EQ(group_postable(s, 1), c.office) << what;
        EXPECT_EQ(group_postable(s, 2), c.members) << what;
        EXPECT_EQ(group_postable(s, 3), c.announce) << what;
    }
    // A user named but not confirmed posts nothing the rule gives bob.
    s->client_addr = client("192.0.2.1");
    s->auth_user = 1;
    s->auth_state = -1;
    EXPECT_FALSE(group_postable(s, 3));
}

TEST(PostingRules, ALoginIsAskedForOnlyWhereItCouldOpenTheGroup) {
    ASSERT_EQ(read(SETTINGS), 4);
    SessionPair pair;
    Session* s = &pair.s;
    s->client_addr = client("192.0.2.1");
    s->auth_user = -1;
    s->auth_state = -1;
    EXPECT_EQ(group_refusal(s, 2, REPLY_NO_SUCH_GROUP), REPLY_AUTH_REQUIRED);
    EXPECT_EQ(group_refusal(s, 1, REPLY_NO_SUCH_GROUP), REPLY_NO_SUCH_GROUP);
    s->auth_user = 0;  // named, not confirmed: still asked
    EXPECT_EQ(group_refusal(s, 2, REPLY_NOT_IN_GROUP), REPLY_AUTH_REQUIRED);
    s->auth_user = 1;  // bob, confirmed: another login would not help him
    s->auth_state = 1;
    EXPECT_EQ(group_refusal(s, 2, REPLY_NOT_IN_GROUP), REPLY_NOT_IN_GROUP);
}

// A restart reads the same file again: the rules come out the same, with
// nothing left over from the read before (a stale rule would make the
// second read report its posters: line as a repeat).
TEST(PostingRules, ReadingAgainBuildsTheSameRules) {
    ASSERT_EQ(read(SETTINGS), 4);
    const int hosts = posting_host_count;
    ASSERT_EQ(read(SETTINGS), 4);
    EXPECT_EQ(settings_ignored, 0);
    EXPECT_EQ(posting_host_count, hosts);
    EXPECT_EQ(posting_host_count, 2);
    ASSERT_NE(posting_rule(3), nullptr);
    EXPECT_EQ(posting_rule(0), nullptr);
    EXPECT_TRUE(user_may_post(user_table[1], 3));
    EXPECT_FALSE(user_may_post(user_table[0], 3));
    // Without the line the group is back to "who may read may post".
    ASSERT_EQ(read("local.open 1 0\nlocal.office 2 0\nlocal.members 3 0\nlocal.announce 4 0\n"), 4);
    EXPECT_EQ(posting_rule(3), nullptr);
    EXPECT_EQ(posting_host_count, 0);
}
