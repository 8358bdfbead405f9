// Who may post where, through the real server: a post needs the group's read
// rule (its hosts, or a confirmed user with rights to it), or, for a group
// with a posters: line, that rule instead. A refused post is answered 441
// after its whole text, stores nothing and uses no number.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

// local.hosts is read from 127.0.0.3 only, local.users by alice only;
// local.announce is read by everyone and posted to by 127.0.0.3, ::1 and
// bob; control by 127.0.0.1 and alice.
const std::string SETTINGS =
    "hostname:" + HOST +
    "\n"
    "pass: alice secret\n"
    "pass: bob secret\n"
    "local.open 1 0\n"
    "local.hosts 2 0 127.0.0.3\n"
    "local.users 3 0 %alice\n"
    "local.announce 4 0\n"
    "posters: local.announce 127.0.0.3 ::1 %bob\n"
    "control 9 0 127.0.0.1 %alice\n";

// A body that does not fit the first part of a post: the refusal must still
// come only after all of it.
std::string long_body() {
    std::string body;
    for (int i = 0; i < 400; ++i) body += "line " + std::to_string(i) + " of a long refused body\r\n";
    return body;
}

}  // namespace

TEST(PostingRights, EachGroupRuleTakesOrRefusesEachPoster) {
    ZovoServer server;
    server.write_settings(SETTINGS);
    ASSERT_TRUE(server.start()) << server.console();

    struct Case {
        const char* group;
        const char* source;  // a 127.x.y.z address, or "::1"
        const char* user;    // logged in first, or null
        const char* subject;
        bool long_text;
        bool taken;
    } cases[] = {
        {"local.open", "127.0.0.2", nullptr, "open to all", false, true},
        {"local.hosts", "127.0.0.2", nullptr, "outside the hosts", false, false},
        {"local.hosts", "127.0.0.2", nullptr, "outside, long", true, false},
        {"local.hosts", "127.0.0.3", nullptr, "inside the hosts", false, true},
        {"local.users", "127.0.0.2", nullptr, "anonymous", false, false},
        {"local.users", "127.0.0.2", "bob", "user without rights", false, false},
        {"local.users", "127.0.0.2", "alice", "user with rights", false, true},
        // The posting rule stands instead of the read rule: reading is not enough.
        {"local.announce", "127.0.0.2", nullptr, "reader only", false, false},
        {"local.announce", "127.0.0.2", "alice", "user not named", false, false},
        {"local.announce", "127.0.0.3", nullptr, "named address", false, true},
        {"local.announce", "::1", nullptr, "named IPv6 address", false, true},
        {"local.announce", "127.0.0.2", "bob", "named user", false, true},
        // An exit request from a poster who may not read control is refused,
        // not stored and ignored.
        {"control", "127.0.0.2", nullptr, "quor-exit", false, false},
        {"control", "127.0.0.2", "bob", "quor-exit", false, false},
        {"control", "127.0.0.2", "alice", "a note", false, true},
    };
    std::map<std::string, int> stored;  // articles taken so far, per group
    for (const Case& c : cases) {
        const std::string what = std::string(c.group) + " from " + c.source + " as " +
                                 (c.user ? c.user : "nobody") + ": " + c.subject;
        NntpClient client;
        if (std::string(c.source) == "::1")
            ASSERT_TRUE(client.connect_to("::1", server.port())) << what;
        else
            ASSERT_TRUE(client.connect(server.port(), c.source)) << what;
        ASSERT_EQ(client.read_line().substr(0, 4), "200 ") << what;
        if (c.user) {
            ASSERT_EQ(client.command(std::string("AUTHINFO USER ") + c.user), "381 PASS required\r\n");
            ASSERT_EQ(client.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
        }
        const std::string body = c.long_text ? long_body() : "body\r\n";
        EXPECT_EQ(post(client, simple_article(c.group, c.subject, "poster@test.example", body)),
                  c.taken ? "240 article posted ok\r\n" : "441 Post error.\r\n")
            << what;
        // The whole text was read either way: the next command is answered.
        EXPECT_EQ(client.command("DATE").substr(0, 4), "111 ") << what;
        if (c.taken) ++stored[c.group];
        // The next number is free after a refusal, taken after a post.
        EXPECT_EQ(path_exists(article_path(server, c.group, stored[c.group])), stored[c.group] > 0) << what;
        EXPECT_FALSE(path_exists(article_path(server, c.group, stored[c.group] + 1))) << what;
        client.command("QUIT");
    }
    EXPECT_TRUE(server.running());
    // The article after refused ones got the number right after the last one
    // taken: read it back from the group it was posted to.
    NntpClient inside;
    ASSERT_TRUE(inside.connect(server.port(), "127.0.0.3"));
    ASSERT_EQ(inside.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(inside.command("GROUP local.hosts"), "211 1 1 1 local.hosts\r\n");
    EXPECT_EQ(inside.command("GROUP local.announce"), "211 3 1 3 local.announce\r\n");
}

// --check shows each posting rule, and reports the lines it leaves out.
TEST(PostingRights, CheckShowsPostingRulesAndReportsBadPostersLines) {
    ZovoServer server;
    server.write_settings("pass: bob secret\n"
                          "posters: local.early %bob\n"
                          "local.announce 4 0\n"
                          "local.quiet 5 0\n"
                          "posters: local.announce 10.0.0.0/24 %bob %nobody\n"
                          "posters: local.announce 10.0.1.1\n"
                          "posters: local.quiet\n");
    ASSERT_TRUE(server.start_with_args({"--check", server.rc_path()}, false));
    EXPECT_EQ(server.wait_exit(10000), 1);
    const std::string out = server.console();
    EXPECT_NE(out.find("  local.announce  id 4, never expires\n    read from: every address\n"
                       "    posted by: 10.0.0.* %bob\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  local.quiet  id 5, never expires\n    read from: every address\n"
                       "    posted by: nobody\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ignored line (no such group on an earlier line): posters: local.early %bob"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ignored line (the group has a posters: line already): posters: local.announce 10.0.1.1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("%nobody names no user of an earlier pass: line"), std::string::npos) << out;
}
