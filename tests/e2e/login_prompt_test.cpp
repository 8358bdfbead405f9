// The login prompt: a group that a login could open answers 480 to a
// connection without a confirmed user, for every command that needs the
// group, so a newsreader offers to log in; a group no login could open, and
// a logged-in user who lacks the group, keep the old refusals.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

constexpr int USERS_ID = 3;  // local.users, read by alice only
constexpr int HOSTS_ID = 2;  // local.hosts, read from 127.0.0.3 only

const std::string SETTINGS = "hostname:" + HOST +
                             "\n"
                             "pass: alice secret\n"
                             "pass: bob secret\n"
                             "local.open 1 0\n"
                             "local.hosts 2 0 127.0.0.3\n"
                             "local.users 3 0 %alice\n";

const std::string AUTH_REQUIRED = "480 Authentication required\r\n";

struct Command {
    const char* line;     // "%g" stands for the group, "%m" for its article's Message-ID
    const char* ok;       // status code when the group is readable
    bool multiline;       // a readable group's reply goes on after its status line
    const char* refused;  // the reply when it is not and no login would help
};

const Command COMMANDS[] = {
    {"GROUP %g", "211", false, "411 No such group\r\n"},
    {"LISTGROUP %g", "211", true, "502 no permission\r\n"},
    {"ARTICLE %m", "220", true, "412 Not in a newsgroup.\r\n"},
    {"HEAD %m", "221", true, "412 Not in a newsgroup.\r\n"},
    {"BODY %m", "222", true, "412 Not in a newsgroup.\r\n"},
    {"STAT %m", "223", false, "412 Not in a newsgroup.\r\n"},
    {"XOVER %m", "224", true, "412 Not in a newsgroup.\r\n"},
    {"OVER %m", "224", true, "412 Not in a newsgroup.\r\n"},
    {"XHDR Subject %m", "221", true, "412 Not in a newsgroup.\r\n"},
    {"HDR Subject %m", "225", true, "412 Not in a newsgroup.\r\n"},
};

std::string expand(std::string line, const std::string& group, const std::string& id) {
    for (size_t at; (at = line.find("%g")) != std::string::npos;) line.replace(at, 2, group);
    for (size_t at; (at = line.find("%m")) != std::string::npos;) line.replace(at, 2, id);
    return line;
}

void connect(NntpClient& c, const ZovoServer& server, const char* source) {
    ASSERT_TRUE(c.connect(server.port(), source)) << source;
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
}

void login(NntpClient& c, const std::string& user) {
    ASSERT_EQ(c.command("AUTHINFO USER " + user), "381 PASS required\r\n");
    ASSERT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
}

}  // namespace

TEST(LoginPrompt, GroupsALoginCouldOpenAskForItOthersKeepTheirRefusals) {
    ZovoServer server;
    server.write_settings(SETTINGS);
    ASSERT_TRUE(server.start()) << server.console();
    // One article in each closed group, posted by someone who may.
    {
        NntpClient alice, inside;
        connect(alice, server, "127.0.0.2");
        login(alice, "alice");
        ASSERT_EQ(post(alice, simple_article("local.users", "for members")), "240 article posted ok\r\n");
        connect(inside, server, "127.0.0.3");
        ASSERT_EQ(post(inside, simple_article("local.hosts", "for the office")), "240 article posted ok\r\n");
    }

    struct Situation {
        const char* what;
        const char* group;
        int group_id;
        const char* user;  // logged in first, or null
        enum { OK, ASK_LOGIN, REFUSED } expect;
    } situations[] = {
        {"users-only group, no login", "local.users", USERS_ID, nullptr, Situation::ASK_LOGIN},
        {"users-only group, its user", "local.users", USERS_ID, "alice", Situation::OK},
        {"users-only group, another user", "local.users", USERS_ID, "bob", Situation::REFUSED},
        {"hosts-only group, no login", "local.hosts", HOSTS_ID, nullptr, Situation::REFUSED},
        {"hosts-only group, a user", "local.hosts", HOSTS_ID, "alice", Situation::REFUSED},
    };
    for (const Situation& sit : situations) {
        NntpClient c;
        connect(c, server, "127.0.0.2");
        if (sit.user) login(c, sit.user);
        for (const Command& cmd : COMMANDS) {
            const std::string line = expand(cmd.line, sit.group, msgid(sit.group_id, 1));
            const std::string what = std::string(sit.what) + ": " + line;
            const std::string reply = c.command(line);
            switch (sit.expect) {
            case Situation::OK:
                EXPECT_EQ(reply.substr(0, 4), std::string(cmd.ok) + " ") << what;
                if (cmd.multiline) {
                    EXPECT_NE(c.read_multiline(), "") << what;
                }
                break;
            case Situation::ASK_LOGIN: EXPECT_EQ(reply, AUTH_REQUIRED) << what; break;
            case Situation::REFUSED: EXPECT_EQ(reply, cmd.refused) << what; break;
            }
        }
        // Listings keep hiding what the connection may not read.
        EXPECT_EQ(c.command("LIST ACTIVE").substr(0, 4), "215 ") << sit.what;
        const std::string active = c.read_multiline();
        EXPECT_EQ(active.find(sit.group) != std::string::npos, sit.expect == Situation::OK) << sit.what << active;
        // A post into it is refused like any other.
        if (sit.expect != Situation::OK) {
            EXPECT_EQ(post(c, simple_article(sit.group, "not here")), "441 Post error.\r\n") << sit.what;
        }
    }

    // After the 480, logging in on the same connection opens the group.
    NntpClient later;
    connect(later, server, "127.0.0.2");
    EXPECT_EQ(later.command("GROUP local.users"), AUTH_REQUIRED);
    login(later, "alice");
    EXPECT_EQ(later.command("GROUP local.users"), "211 1 1 1 local.users\r\n");
}
