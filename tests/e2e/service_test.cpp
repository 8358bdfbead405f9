// Running as a service: the stop and restart signals, the settings check and
// the command-line options, and the per-address connection limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

void connect_greeted(ZovoServer& server, NntpClient& c, const char* source = nullptr) {
    ASSERT_TRUE(c.connect(server.port(), source));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
}

// Sends line and reads the whole reply, with the rest of a 215 listing.
std::string reply(NntpClient& c, const std::string& line) {
    std::string status = c.command(line);
    if (status.rfind("215 ", 0) == 0) return status + c.read_multiline();
    return status;
}

// SIGTERM and SIGINT stop the server as the exit request does: with no new
// connection needed, status 0, and a cancel whose removal waited for a
// reader carried out on the way out (the reader, still inside its command
// after stop_timeout, is cut).
TEST(Signals, StopSignalsEndTheServerCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        ZovoServer server;
        std::string big;
        for (int i = 0; i < 50000; ++i) big += std::string(78, 'x') + "\r\n";
        write_article(server.group_dir("local.test"), 1,
                      article_text(msgid(TEST_ID, 1), "Subject: big\r\nFrom: a@b\r\n", big));
        server.write_settings(base_settings("sock_sndbuf:4096\nstop_timeout:1\n"));
        ASSERT_TRUE(server.start()) << server.console();

        // A reader that asks for the long article and never reads holds it.
        NntpClient stuck;
        connect_greeted(server, stuck);
        ASSERT_EQ(stuck.command("GROUP local.test").substr(0, 4), "211 ");
        stuck.send("ARTICLE 1\r\n");
        usleep(200 * 1000);

        NntpClient local;
        connect_greeted(server, local);
        EXPECT_EQ(post(local, simple_article("control", "cancel " + msgid(TEST_ID, 1))),
                  "240 article posted ok\r\n");
        EXPECT_EQ(local.command("QUIT"), "205 good by\r\n");

        ASSERT_EQ(::kill(server.pid(), sig), 0);
        EXPECT_EQ(server.wait_exit(5000), 0) << server.console();
        EXPECT_FALSE(path_exists(article_path(server, "local.test", 1)));
    }
}

// SIGHUP restarts as the restart request does, with no connection needed to
// set it off: the edited settings are in force for new connections, and a
// session that waited for input is cut off at its next line.
TEST(Signals, HangupReadsTheSettingsAgain) {
    ZovoServer server;
    server.write_settings(base_settings());
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient idle;
    connect_greeted(server, idle);

    server.write_settings(base_settings("description: local.test Tests\n"));
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);

    const std::string described =
        "215 Descriptions in form \"group description\".\r\n"
        "local.test\tTests\r\n.\r\n";
    std::string seen;
    for (int i = 0; i < 200 && seen != described; ++i) {
        NntpClient c;
        if (c.connect(server.port()) && c.read_line().rfind("200 ", 0) == 0)
            seen = reply(c, "LIST NEWSGROUPS");
        if (seen != described) usleep(25 * 1000);
    }
    EXPECT_EQ(seen, described) << server.console();

    idle.send("HELP\r\n");
    std::string extra;
    EXPECT_TRUE(idle.wait_closed(5000, &extra));
    EXPECT_EQ(extra, "");

    // A second restart, then a stop, both while nothing else happens.
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    usleep(200 * 1000);
    EXPECT_TRUE(server.running());
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait_exit(5000), 0) << server.console();
}

// zovo --check reads the settings as the server would, reports what it left
// out or changed, describes what it took, and exits 1 when a line or token
// was ignored.
TEST(SettingsCheck, ReportsWhatWasIgnoredMendedAndUnderstood) {
    struct Case {
        const char* name;
        std::string text;  // "" writes no zovo.rc at all
        int status;
        std::vector<std::string> shown;
    } cases[] = {
        {"good file",
         "pass: staff pw\nuser: 127.0.0.* %staff\nlocal.general 1 0\n"
         "description: local.general General talk\nlocal.staff 2 86400 10.0.0.* %staff\n"
         "expire: 86400 3:30\nhost_limit: 4\n",
         0,
         {"local.general  id 1, never expires\n    read from: every address\n    read by users: staff\n"
          "    description: General talk\n",
          "local.staff  id 2, expires after 86400 s\n    read from: 10.0.0.*\n    read by users: staff\n",
          "connections from: 127.0.0.* 10.0.0.*\n", "connections per address: at most 4\n",
          "user staff (every open group)\n", "expire: every 86400 s; daily at 03:30\n",
          "0 ignored, 0 mended\n"}},
        {"misspelt key",
         "Port:119\nlocal.general 1 0\n",
         1,
         {"ignored line (not a setting or a group): Port:119\n", "1 ignored, 0 mended\n"}},
        {"bad host token",
         "reject: 10.0.0.x 10.0.0.9\nlocal.general 1 0\n",
         1,
         {"host 10.0.0.x does not parse", "refused: 10.0.0.9\n"}},
        {"value moved into its limits only",
         "rtimeout:10\nlocal.general 1 0\n",
         0,
         {"rtimeout 10 is outside its limits; using 180\n", "0 ignored, 1 mended\n"}},
        {"user named before its pass line",
         "local.staff 2 0 %late\npass: late pw\n",
         1,
         {"%late names no user of an earlier pass: line", "read from: no address\n"}},
        {"description of no group",
         "description: local.gone Gone\nlocal.general 1 0\n",
         1,
         {"ignored line (no such group): description: local.gone Gone\n"}},
        {"priority out of range",
         "io_priority: 7\nlocal.general 1 0\n",
         1,
         {"ignored line (priority outside -2..2): io_priority: 7\n"}},
        {"no group", "port: 119\n", 1, {"no group is defined: the server would not start\n"}},
        {"NUL byte in a line",
         "local.general 1 0\n# a comment" + std::string(1, '\0') + "cut\nlocal.staff 2 0\n",
         1,
         {"ignored line (control byte): # a comment?cut\n", "local.staff  id 2", "1 ignored, 0 mended\n"}},
        {"file over 1 MB",
         "local.general 1 0\n" + std::string(1024 * 1024, '#') + "\n",
         1,
         {"is longer than 1048576 bytes or cannot be read: not read; the server would not start\n"}},
        {"no file", "", 1, {"no settings file found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        if (!c.text.empty()) server.write_settings(c.text);
        ASSERT_TRUE(server.start_with_args({"--check", server.rc_path()}, false));
        EXPECT_EQ(server.wait_exit(5000), c.status) << server.console();
        for (const std::string& part : c.shown)
            EXPECT_NE(server.console().find(part), std::string::npos) << part << "\n---\n"
                                                                      << server.console();
    }
}

// A device that never ends is refused after the first megabyte, at once and
// without growing: the check exits 1, and a start does not start.
TEST(SettingsCheck, EndlessFileIsRefusedNotRead) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check", "/dev/zero"}, std::vector<std::string>{"/dev/zero"}}) {
        SCOPED_TRACE(args.front());
        ZovoServer server;
        ASSERT_TRUE(server.start_with_args(args, false));
        EXPECT_EQ(server.wait_exit(10000), 1) << server.console();
        EXPECT_NE(server.console().find("longer than 1048576 bytes"), std::string::npos) << server.console();
    }
}

// The options answer and exit without opening the port; a mistyped option
// is an error, not a settings file.
TEST(CommandLine, OptionsAnswerWithoutServing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* shown;
    } cases[] = {
        {{"--version"}, 0, "zovo 1.00\n"},
        {{"--help"}, 0, "zovo --check [settings-file]"},
        {{"--chek"}, 2, "Usage: zovo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ZovoServer server;
        ASSERT_TRUE(server.start_with_args(c.args, false));
        EXPECT_EQ(server.wait_exit(5000), c.status);
        EXPECT_NE(server.console().find(c.shown), std::string::npos) << server.console();
        EXPECT_EQ(server.console().find("Quor Zovo"), std::string::npos) << server.console();
    }
}

// host_limit bounds the live connections of one address: the connection
// over it gets a temporary refusal and is closed, other addresses are not
// touched, a connection that ends makes room again, and the log says why.
// (127.0.0.1 itself is not held to host_limit: the clients come from 127.0.0.2.)
TEST(HostLimit, BoundsTheConnectionsOfOneAddress) {
    ZovoServer server;
    const std::string log = server.dir() + "/conn.log";
    server.write_settings(base_settings("host_limit: 2\nlogfile:" + log + "\n"));
    ASSERT_TRUE(server.start()) << server.console();

    const char* limited = "127.0.0.2";
    NntpClient first, second, third, other;
    connect_greeted(server, first, limited);
    connect_greeted(server, second, limited);
    ASSERT_TRUE(third.connect(server.port(), limited));
    EXPECT_EQ(third.read_line(), "400 too many connections from your address, try again later\r\n");
    EXPECT_TRUE(third.wait_closed(5000));
    connect_greeted(server, other, "127.0.0.3");
    EXPECT_EQ(other.command("GROUP local.test").substr(0, 4), "211 ");

    // A client that goes away without QUIT makes room too. Its session
    // counts itself out just after closing its socket: retry briefly rather
    // than race it.
    first.close();
    std::string greeting;
    for (int i = 0; i < 500 && greeting.rfind("200 ", 0) != 0; ++i) {  // 10 s at most
        NntpClient again;
        if (again.connect(server.port(), limited)) greeting = again.read_line();
        if (greeting.rfind("200 ", 0) != 0) usleep(20 * 1000);
    }
    EXPECT_EQ(greeting.substr(0, 4), "200 ");

    EXPECT_NE(read_file(log).find("==host limit=="), std::string::npos) << read_file(log);
    EXPECT_EQ(second.command("DATE").substr(0, 4), "111 ");
}

}  // namespace
