// Control messages through the real server: cancels by Control header and by
// Subject in the group "control", who may give them, and the exit, expire and
// restart requests observed from outside the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

// boss may command the server through "control"; pleb is a user without
// rights to that group.
const std::string USERS = "pass: boss secret\npass: pleb secret\n";

class Control : public ::testing::Test {
protected:
    void start(const std::string& settings) {
        server.write_settings(settings);
        ASSERT_TRUE(server.start()) << server.console();
        connect(local);
    }
    void connect(NntpClient& c, const char* source = nullptr) {
        ASSERT_TRUE(c.connect(server.port(), source)) << (source ? source : "127.0.0.1");
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    }
    void login(NntpClient& c, const std::string& user) {
        ASSERT_EQ(c.command("AUTHINFO USER " + user), "381 PASS required\r\n");
        ASSERT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
    }
    // Posts an ordinary article from 127.0.0.1 and returns its number.
    int post_target(const std::string& from) {
        int number = ++posted_;
        EXPECT_EQ(post(local, simple_article("local.test", "target", from)), "240 article posted ok\r\n");
        return number;
    }
    std::string path(int number) { return article_path(server, "local.test", number); }

    ZovoServer server;
    NntpClient local;  // from 127.0.0.1
    int posted_ = 0;
};

// The control-group commands act after the 240 reply: once the session has
// read its next line the posting command is over.
void end_session(NntpClient& c) {
    c.send("QUIT\r\n");
    c.read_until_close(5000);
}

std::string cancel_header(const std::string& id, const std::string& from_line) {
    return "Control: cancel " + id + "\r\n" + from_line +
           "Subject: cmsg cancel\r\nNewsgroups: local.test\r\n\r\ncancelled\r\n";
}

}  // namespace

// From the server's own machine a Control cancel removes the article without
// comparing From; the control message itself is never stored.
TEST_F(Control, HeaderCancelFromLoopbackRemovesWithoutCheckingFrom) {
    start(base_settings());
    int target = post_target("alice@test.example");
    EXPECT_EQ(post(local, cancel_header(msgid(TEST_ID, target), "From: somebody@else\r\n")),
              "240 article posted ok\r\n");
    EXPECT_FALSE(path_exists(path(target)));
    // Naming nothing stored is answered the same and removes nothing.
    int kept = post_target("alice@test.example");
    EXPECT_EQ(post(local, cancel_header(msgid(TEST_ID, 77), "From: x@y\r\n")), "240 article posted ok\r\n");
    EXPECT_TRUE(path_exists(path(kept)));
    EXPECT_FALSE(path_exists(path(kept + 1)));
    EXPECT_FALSE(path_exists(article_path(server, "control", 1)));
    // ::1 is the same machine over IPv6.
    NntpClient v6;
    ASSERT_TRUE(v6.connect_to("::1", server.port()));
    ASSERT_EQ(v6.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(post(v6, cancel_header(msgid(TEST_ID, kept), "From: somebody@else\r\n")),
              "240 article posted ok\r\n");
    EXPECT_FALSE(path_exists(path(kept)));
}

// From any other address the canceller's From must equal the article's From
// (case aside); a prefix, a missing From, or an id naming nothing is refused.
TEST_F(Control, HeaderCancelFromElsewhereNeedsTheSameFrom) {
    start(base_settings());
    NntpClient remote;
    connect(remote, "127.0.0.2");
    struct Case {
        const char* what;
        std::string from_line;
        bool removed;
    } cases[] = {
        {"equal From", "From: Alice <alice@test.example>\r\n", true},
        {"equal From in other case", "FROM: ALICE <Alice@TEST.example>\r\n", true},
        {"prefix of the From", "From: Alice\r\n", false},
        {"longer From", "From: Alice <alice@test.example> x\r\n", false},
        {"empty From", "From:\r\n", false},
        {"no From", "", false},
    };
    for (const Case& c : cases) {
        int target = post_target("Alice <alice@test.example>");
        EXPECT_EQ(post(remote, cancel_header(msgid(TEST_ID, target), c.from_line)),
                  c.removed ? "240 article posted ok\r\n" : "441 Post error.\r\n")
            << c.what;
        EXPECT_EQ(path_exists(path(target)), !c.removed) << c.what;
    }
    EXPECT_EQ(post(remote, cancel_header(msgid(TEST_ID, 99), "From: Alice <alice@test.example>\r\n")),
              "441 Post error.\r\n");
}

// A Subject posted to "control" commands the server only for a trusted
// poster; otherwise it is an ordinary article and nothing else happens.
TEST_F(Control, GroupSubjectsActOnlyForTrustedPosters) {
    // 127.0.0.3 may post into control but is not trusted; 127.0.0.2 may not post there at all.
    start(USERS + "hostname:" + HOST + "\nlocal.test 1 0\ncontrol 9 0 127.0.0.1 127.0.0.3 %boss\n");
    struct Case {
        const char* what;
        const char* source;
        const char* user;
        bool acts;
    } cases[] = {
        {"other address that may post there", "127.0.0.3", nullptr, false},
        {"user with rights to control", "127.0.0.2", "boss", true},
        {"server's own machine", nullptr, nullptr, true},
    };
    int stored = 0;
    for (const Case& c : cases) {
        int target = post_target("alice@test.example");
        NntpClient poster;
        connect(poster, c.source);
        if (c.user) login(poster, c.user);
        EXPECT_EQ(post(poster, simple_article("control", "cancel " + msgid(TEST_ID, target))),
                  "240 article posted ok\r\n")
            << c.what;
        end_session(poster);
        ++stored;
        EXPECT_TRUE(path_exists(article_path(server, "control", stored))) << c.what;
        EXPECT_EQ(path_exists(path(target)), !c.acts) << c.what;
    }

    // An untrusted exit request is stored and ignored where the poster may
    // post into control, and refused where it may not: the server still serves.
    NntpClient untrusted, stranger, pleb;
    connect(untrusted, "127.0.0.3");
    EXPECT_EQ(post(untrusted, simple_article("control", "quor-exit")), "240 article posted ok\r\n");
    end_session(untrusted);
    EXPECT_TRUE(path_exists(article_path(server, "control", ++stored)));
    connect(stranger, "127.0.0.2");
    EXPECT_EQ(post(stranger, simple_article("control", "quor-exit")), "441 Post error.\r\n");
    end_session(stranger);
    connect(pleb, "127.0.0.2");
    login(pleb, "pleb");
    EXPECT_EQ(post(pleb, simple_article("control", "quor-exit")), "441 Post error.\r\n");
    end_session(pleb);
    EXPECT_FALSE(path_exists(article_path(server, "control", stored + 1)));
    NntpClient later;
    connect(later);
    EXPECT_EQ(later.command("QUIT"), "205 good by\r\n");
    EXPECT_TRUE(server.running());
}

// The exit request takes effect as soon as the posting command has ended,
// with no further connection needed: the process ends with status 0.
TEST_F(Control, ExitRequestEndsTheProcessWithoutWaitingForAConnection) {
    start(base_settings());
    EXPECT_EQ(post(local, simple_article("control", "quor-exit")), "240 article posted ok\r\n");
    EXPECT_EQ(server.wait_exit(5000), 0) << server.console();
    EXPECT_TRUE(path_exists(article_path(server, "control", 1)));
}

// The expire request runs a pass after the next connection: articles older
// than the group's age are gone, newer ones stay.
TEST_F(Control, ExpireRequestRemovesOldArticlesAfterTheNextConnection) {
    const std::string dir = server.group_dir("local.test");
    write_article(dir, 1, article_text(msgid(TEST_ID, 1), "Subject: old\r\nFrom: a@b\r\n", "x\r\n"));
    write_article(dir, 2, article_text(msgid(TEST_ID, 2), "Subject: old\r\nFrom: a@b\r\n", "x\r\n"));
    start("hostname:" + HOST + "\nlocal.test 1 3600\ncontrol 9 0\n");
    EXPECT_EQ(post(local, simple_article("local.test", "fresh")), "240 article posted ok\r\n");
    set_mtime(dir + "/1", time(nullptr) - 7200);
    set_mtime(dir + "/2", time(nullptr) - 7200);

    EXPECT_EQ(post(local, simple_article("control", "quor-expire")), "240 article posted ok\r\n");
    end_session(local);
    EXPECT_TRUE(path_exists(dir + "/1"));
    NntpClient next;
    connect(next);
    EXPECT_TRUE(wait_path(dir + "/1", false));
    EXPECT_TRUE(wait_path(dir + "/2", false));
    EXPECT_TRUE(path_exists(dir + "/3"));
    EXPECT_TRUE(server.running());
}

// A restart re-reads zovo.rc: the changed port is in force afterwards, the
// log file gets its ReSTART line, and a session that waited for input during
// the restart is cut off at its next line.
TEST_F(Control, RestartRequestReloadsSettingsFromOutside) {
    const std::string log = server.dir() + "/zovo.log";
    start(base_settings("logfile:" + log + "\n"));
    NntpClient idle;
    connect(idle);

    const int new_port = free_port();
    server.write_settings(base_settings("logfile:" + log + "\nport:" + std::to_string(new_port) + "\n"));
    EXPECT_EQ(post(local, simple_article("control", "quor-restart")), "240 article posted ok\r\n");
    end_session(local);

    // The restart needs no connection to set it off; once it is done the
    // old port is no longer served.
    NntpClient after;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = after.connect(new_port);
        if (!up) usleep(10000);
    }
    ASSERT_TRUE(up);
    EXPECT_EQ(after.read_line().substr(0, 4), "200 ");
    EXPECT_NE(read_file(log).find("ReSTART"), std::string::npos) << read_file(log);

    NntpClient old_port;
    EXPECT_FALSE(old_port.connect(server.port()));

    idle.send("HELP\r\n");
    std::string extra;
    EXPECT_TRUE(idle.wait_closed(5000, &extra));
    EXPECT_EQ(extra, "");
    EXPECT_TRUE(server.running());
}

// A cancel acts only on an article the canceller could read (the rule of
// ARTICLE by Message-ID). For a group it may not read the answer is 441
// whatever its From says and whether or not the article exists, so the reply
// tells nothing; nothing is removed. local.secret is readable from 127.0.0.1
// and by boss, local.hidden only from 10.0.0.1 (so not from this machine).
TEST_F(Control, CancelsActOnlyOnArticlesTheCancellerCouldRead) {
    // Nobody here may post into local.hidden: its article is on disk from the start.
    write_article(server.group_dir("local.hidden"), 1,
                  article_text(msgid(3, 1), "Subject: target\r\nFrom: Alice <alice@test.example>\r\n", "x\r\n"));
    start(USERS + "hostname:" + HOST +
          "\nlocal.test 1 0\nlocal.secret 2 0 127.0.0.1 %boss\nlocal.hidden 3 0 10.0.0.1\ncontrol 9 0\n");
    const std::string author = "From: Alice <alice@test.example>\r\n";
    auto post_to = [&](const std::string& group) {
        EXPECT_EQ(post(local, simple_article(group, "target", "Alice <alice@test.example>")),
                  "240 article posted ok\r\n");
    };
    auto secret = [&](int n) { return article_path(server, "local.secret", n); };
    auto hidden = [&](int n) { return article_path(server, "local.hidden", n); };
    post_to("local.secret");  // 1
    post_to("local.secret");  // 2

    NntpClient remote;
    connect(remote, "127.0.0.2");
    struct Case {
        const char* what;
        std::string id;
        std::string from_line;
    } refused[] = {
        {"the author's From", msgid(2, 1), author},
        {"another From", msgid(2, 1), "From: mallory@test.example\r\n"},
        {"a missing number", msgid(2, 5), author},
        {"a number outside the group", msgid(2, 0x7FFF), author},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(post(remote, cancel_header(c.id, c.from_line)), "441 Post error.\r\n") << c.what;
    }
    EXPECT_TRUE(path_exists(secret(1)));

    // The same client after AUTHINFO as a user who may read the group.
    login(remote, "boss");
    EXPECT_EQ(post(remote, cancel_header(msgid(2, 1), author)), "240 article posted ok\r\n");
    EXPECT_FALSE(path_exists(secret(1)));

    // The server's own machine is no exception, for a Control header or a
    // Subject posted to "control".
    EXPECT_EQ(post(local, cancel_header(msgid(3, 1), author)), "441 Post error.\r\n");
    EXPECT_EQ(post(local, simple_article("control", "cancel " + msgid(3, 1))), "240 article posted ok\r\n");
    EXPECT_EQ(post(local, simple_article("control", "cancel " + msgid(2, 2))), "240 article posted ok\r\n");
    end_session(local);
    EXPECT_TRUE(wait_path(secret(2), false));
    EXPECT_TRUE(path_exists(hidden(1)));
}
