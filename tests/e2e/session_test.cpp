// A connection's life against the running server: greeting, dispatch by
// prefix, the replies the session gives itself, ignored lines, the one-shot
// authentication prompt, AUTHINFO, and refusal by client address.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Start of every greeting. The notice follows it, and the default greeting ends with " (posting
// ok).\r\n".
const std::string GREETING_START = "200 quor news v1.00 ";
// Every MODE reply begins with this and carries the same notice as the greeting.
const std::string MODE_START = "500 QuorZovo v1.00 ";

// The status line, fifteen command lines and the end marker. read_multiline output is compared
// with it whole, so any changed space or case fails the HELP tests.
const char* const HELP_TEXT =
    "100 Legal commands\r\n"
    "  article [MessageID|Number]\r\n"
    "  body [MessageID|Number]\r\n"
    "  group newsgroup\r\n"
    "  head [MessageID|Number]\r\n"
    "  help\r\n"
    "  last\r\n"
    "  list\r\n"
    "  mode reader\r\n"
    "  newgroups yymmdd hhmmss [\"GMT\"]\r\n"
    "  next\r\n"
    "  post\r\n"
    "  quit\r\n"
    "  xhdr header [range|MessageID]\r\n"
    "  xover [range]\r\n"
    ".\r\n";

// Connects from source (127.0.0.1 unless given) and reads the greeting.
std::string open_session(NntpClient& c, const ZovoServer& z, const char* source = nullptr) {
    // EXPECT, not ASSERT: gtest's ASSERT macros return from the function, so they only work in
    // void functions. After a failed connect, read_line still runs and the caller's check on the
    // greeting fails.
    EXPECT_TRUE(c.connect(z.port(), source));
    return c.read_line();
}

// The notice text inside the greeting, between the fixed start and end.
std::string greeting_notice(const std::string& greeting) {
    // The end is removed by length alone and its text is not checked. The size check keeps the
    // subtraction from wrapping. For example, "200 quor news v1.00 N1 (posting ok).\r\n" gives
    // "N1", and anything not starting with GREETING_START gives "".
    const std::string end = " (posting ok).\r\n";
    if (greeting.rfind(GREETING_START, 0) != 0 || greeting.size() < GREETING_START.size() + end.size())
        return "";
    return greeting.substr(GREETING_START.size(), greeting.size() - GREETING_START.size() - end.size());
}

// One server with default settings and three plain groups for the tests that
// need nothing special.
class Session : public ::testing::Test {
protected:
    // Started once for the whole suite. Each test opens its own connection to it.
    static void SetUpTestSuite() {
        server_ = new ZovoServer();
        server_->write_settings("local.misc 1 0\nlocal.other 2 0\n");
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static ZovoServer* server_;
};
ZovoServer* Session::server_ = nullptr;

TEST_F(Session, greeting_and_mode_line_share_the_notice) {
    NntpClient c;
    std::string greeting = open_session(c, *server_);
    ASSERT_EQ(greeting.rfind(GREETING_START, 0), 0u) << greeting;
    std::string notice = greeting_notice(greeting);
    ASSERT_FALSE(notice.empty()) << greeting;
    // Every line here counts as MODE: a matched prefix takes any case and any continuation. The
    // reply puts "(posting ok)" straight after the notice, without the space the greeting has
    // before it.
    for (const char* line : {"MODE READER", "mode stream", "Mode", "MODEX"})
        EXPECT_EQ(c.command(line), MODE_START + notice + "(posting ok).\r\n") << line;
}

// A continuation after HELP is ignored, so "help me" gets the same listing.
TEST_F(Session, help_lists_fifteen_lines_and_the_end_marker) {
    NntpClient c;
    open_session(c, *server_);
    for (const char* line : {"HELP", "help me"}) {
        c.send(std::string(line) + "\r\n");
        EXPECT_EQ(c.read_multiline(), HELP_TEXT) << line;
    }
}

TEST_F(Session, commands_are_matched_by_prefix_in_table_order) {
    struct Case {
        const char* line;
        const char* reply;  // the status line
    };
    const Case cases[] = {
        {"GROUPS local.misc", "211 0 0 0 local.misc\r\n"},  // GROUP, any continuation
        {"listgroup nosuch", "502 no permission\r\n"},      // LISTGROUP before LIST
        {"LISTGROUP local.other", "211 list of article numbers follow\r\n"},
        {"ihave <1@x>", "435 article not wanted - do not send it\r\n"},
        {"IHAVE", "435 article not wanted - do not send it\r\n"},
        {"FOO", "500 What?\r\n"},
        {"MOD", "500 What?\r\n"},     // shorter than any prefix it starts
        {"\tHELP", "500 What?\r\n"},  // a tab is not ignored like a space
        {"X", "500 What?\r\n"},
    };
    NntpClient c;
    open_session(c, *server_);
    // All cases run in one session, in order, so each reply is read before the next command is
    // sent.
    for (const Case& k : cases) {
        EXPECT_EQ(c.command(k.line), k.reply) << k.line;
        // Only LISTGROUP's 211 is followed by a listing. The group is empty, so it holds just the
        // end marker, and draining it keeps the next status line in step.
        if (std::string(k.reply).rfind("211 list", 0) == 0) {
            EXPECT_EQ(c.read_multiline(), ".\r\n");
        }
    }
}

TEST_F(Session, over_and_overview_run_the_xover_handler) {
    NntpClient c;
    open_session(c, *server_);
    std::string xover = c.command("XOVER");
    // The XOVER reply's content is not checked. The other two prefixes must give exactly the same
    // line, showing they reach the same handler.
    EXPECT_NE(xover, "500 What?\r\n");
    EXPECT_NE(xover, "");
    EXPECT_EQ(c.command("over"), xover);
    EXPECT_EQ(c.command("OVERVIEW"), xover);
}

TEST_F(Session, empty_lines_and_lines_starting_with_a_space_get_no_reply) {
    NntpClient c;
    open_session(c, *server_);
    // One write holding an empty CRLF line, a bare LF line, two lines starting with spaces (one of
    // them QUIT, which is therefore not obeyed), a line with byte 0x01, and HELP. Only HELP is
    // answered.
    c.send("\r\n\n QUIT\r\n  help\r\n\x01\r\nHELP\r\n");
    EXPECT_EQ(c.read_multiline(), HELP_TEXT);
    // An empty result means no further reply arrived within the wait.
    EXPECT_EQ(c.read_line(300), "");
}

TEST_F(Session, quit_says_good_by_and_closes) {
    NntpClient c;
    open_session(c, *server_);
    // "quitting" matches the QUIT prefix. extra then shows nothing followed the 205 before the
    // close.
    EXPECT_EQ(c.command("quitting"), "205 good by\r\n");
    std::string extra;
    EXPECT_TRUE(c.wait_closed(3000, &extra));
    EXPECT_EQ(extra, "");
}

TEST_F(Session, longest_line_is_answered_and_a_longer_one_closes_silently) {
    NntpClient c;
    open_session(c, *server_);
    // 1023 characters before CRLF are still answered. The next line, "HELP " plus 1019, is 1024
    // characters: it closes the connection with no reply, and the HELP after it is never answered.
    EXPECT_EQ(c.command("x" + std::string(1022, 'y')), "500 What?\r\n");
    c.send("HELP " + std::string(1019, 'y') + "\r\nHELP\r\n");
    std::string extra;
    EXPECT_TRUE(c.wait_closed(3000, &extra));
    EXPECT_EQ(extra, "");
}

TEST_F(Session, pipelined_commands_are_answered_in_order) {
    NntpClient c;
    open_session(c, *server_);
    // All five commands go out in one write. The replies come back in order, and QUIT ends the
    // connection.
    c.send("mode reader\r\nIHAVE\r\nHELP\r\nfoo\r\nQUIT\r\n");
    EXPECT_EQ(c.read_line().rfind(MODE_START, 0), 0u);
    EXPECT_EQ(c.read_line(), "435 article not wanted - do not send it\r\n");
    EXPECT_EQ(c.read_multiline(), HELP_TEXT);
    EXPECT_EQ(c.read_line(), "500 What?\r\n");
    EXPECT_EQ(c.read_line(), "205 good by\r\n");
    EXPECT_TRUE(c.wait_closed(3000));
}

TEST(SessionSettings, greeting_with_cache_numbers) {
    ZovoServer z;
    z.write_settings("show_cache:1\nlocal.misc 1 0\n");
    ASSERT_TRUE(z.start());
    NntpClient c;
    std::string greeting = open_session(c, z);
    // show_cache:1 adds five bracketed numbers between "(posting ok)" and the final period.
    EXPECT_TRUE(std::regex_match(
        greeting, std::regex("200 quor news v1\\.00 .+ \\(posting ok\\) \\[0 0 0 0 0\\]\\.\r\n")))
        << greeting;
    // command() reads only the first line. Since nothing more is sent, the rest of the listing is
    // left unread.
    EXPECT_EQ(c.command("HELP"), "100 Legal commands\r\n");
}

TEST(SessionSettings, only_the_first_command_of_each_connection_gets_the_prompt) {
    ZovoServer z;
    z.write_settings("req_pass:1\nlocal.misc 1 0\n");
    ASSERT_TRUE(z.start());
    // A second connection shows the prompt is given once per connection, not once per server. QUIT
    // is not carried out while it is prompted.
    for (int connection = 0; connection < 2; ++connection) {
        NntpClient c;
        open_session(c, z);
        c.send("\r\n");  // an ignored line does not use up the prompt
        EXPECT_EQ(c.command("QUIT"), "480 Authentication required\r\n");
        EXPECT_EQ(c.command("IHAVE"), "435 article not wanted - do not send it\r\n");
        EXPECT_EQ(c.command("QUIT"), "205 good by\r\n");
    }
}

// local.staff is readable only by staff1 after AUTHINFO; until then it asks
// for the login.
const char* const AUTH_SETTINGS =
    "pass:staff1 secret\n"
    "local.misc 1 0\n"
    "local.staff 2 0 %staff1\n";

// Order matters: a wrong PASS leaves the group closed, PASS with no argument is not understood,
// and after success AUTHINFO PASS is refused as unavailable.
TEST(SessionSettings, authinfo_opens_a_users_group) {
    ZovoServer z;
    z.write_settings(AUTH_SETTINGS);
    ASSERT_TRUE(z.start());
    NntpClient c;
    open_session(c, z);
    EXPECT_EQ(c.command("GROUP local.staff"), "480 Authentication required\r\n");
    EXPECT_EQ(c.command("AUTHINFO USER staff1"), "381 PASS required\r\n");
    EXPECT_EQ(c.command("AUTHINFO PASS wrong"), "481 Authentication failed\r\n");
    EXPECT_EQ(c.command("GROUP local.staff"), "480 Authentication required\r\n");
    EXPECT_EQ(c.command("AUTHINFO PASS"), "500 What?\r\n");
    EXPECT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
    EXPECT_EQ(c.command("GROUP local.staff"), "211 0 0 0 local.staff\r\n");
    EXPECT_EQ(c.command("AUTHINFO PASS"), "502 Command unavailable\r\n");
}

// With req_pass:2, a password differing only in case gets 502 and the connection closes at once.
// The second connection shows the right password is still taken.
TEST(SessionSettings, strict_mode_refuses_a_wrong_password_and_closes) {
    ZovoServer z;
    z.write_settings(std::string("req_pass:2\n") + AUTH_SETTINGS);
    ASSERT_TRUE(z.start());
    NntpClient c;
    open_session(c, z);
    EXPECT_EQ(c.command("authinfo user staff1"), "381 PASS required\r\n");
    EXPECT_EQ(c.command("authinfo pass Secret"), "502 no permission\r\n");
    std::string extra;
    EXPECT_TRUE(c.wait_closed(3000, &extra));
    EXPECT_EQ(extra, "");

    NntpClient d;
    open_session(d, z);
    EXPECT_EQ(d.command("authinfo user staff1"), "381 PASS required\r\n");
    EXPECT_EQ(d.command("authinfo pass secret"), "281 authinfo succeeded\r\n");
    EXPECT_EQ(d.command("GROUP local.staff"), "211 0 0 0 local.staff\r\n");
}

TEST(SessionSettings, refused_addresses_are_closed_without_a_word) {
    ZovoServer z;
    z.write_settings(
        "user: 127.0.0.1 127.0.0.[3-4]\n"
        "reject: 127.0.0.4\n"
        "local.misc 1 0\n");
    ASSERT_TRUE(z.start());
    struct Case {
        const char* source;
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", false},  // not on the user line
        {"127.0.0.3", true},
        {"127.0.0.4", false},  // allowed, then rejected
    };
    for (const Case& k : cases) {
        NntpClient c;
        ASSERT_TRUE(c.connect(z.port(), k.source)) << k.source;
        // Refused sources are closed before any greeting, so extra must stay empty.
        if (k.served) {
            EXPECT_EQ(c.read_line().rfind(GREETING_START, 0), 0u) << k.source;
        } else {
            std::string extra;
            EXPECT_TRUE(c.wait_closed(3000, &extra)) << k.source;
            EXPECT_EQ(extra, "") << k.source;
        }
    }
}

TEST(SessionSettings, session_events_are_traced) {
    ZovoServer z;
    z.write_settings("show_debug:1\nsock_gethost:0\nlocal_priority:-1\nlocal.misc 1 0\n");
    ASSERT_TRUE(z.start());
    {
        NntpClient c;
        open_session(c, z, "127.0.0.7");
        EXPECT_EQ(c.command("IHAVE"), "435 article not wanted - do not send it\r\n");
        EXPECT_EQ(c.command("QUIT"), "205 good by\r\n");
        // The bye line gives the source address, and with sock_gethost:0 it gives "(--unknown--)"
        // in place of a name.
        EXPECT_TRUE(z.wait_console("] bye 127.0.0.7 (--unknown--),0,0\n"));
    }
    {
        NntpClient c;
        open_session(c, z);
        c.close();
        EXPECT_TRUE(z.wait_console("[  1:"));
        // A client closing without QUIT is logged with this marker, spelt exactly as the server
        // writes it.
        EXPECT_TRUE(z.wait_console("] *** disconeect***\n"));
    }
    std::string console = z.console();
    EXPECT_NE(console.find("[  7:"), std::string::npos);
    EXPECT_NE(console.find("] in  <IHAVE>\n"), std::string::npos);
    EXPECT_NE(console.find("] out <435 article not wanted - do not send it>\n"), std::string::npos);
    // Only clients on 127.0.0.1 run at the local priority (the harness's own
    // probe of the port is one of them).
    auto count = [&console](const std::string& text) {
        int n = 0;
        for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("] hello 127.0.0.1 "), 1);
    EXPECT_EQ(count("] set-priority -1\n"), count("] hello 127.0.0.1 ")) << console;
    EXPECT_EQ(count("] set-priority"), count("] hello 127.0.0.1 ")) << console;
}

}  // namespace
