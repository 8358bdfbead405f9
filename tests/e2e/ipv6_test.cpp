// Clients over IPv6 against the real server: reading and posting over ::1
// beside IPv4, host rules by family (an IPv4-mapped client is the IPv4 one),
// the listen: setting binding one family on both ports, a restart that moves
// it and the per-address limit (nntplib over ::1 runs with the other nntplib runs).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

// Whether a TCP connection to address:port is taken.
bool accepts(const char* address, int port) {
    NntpClient c;
    return c.connect_to(address, port);
}

// Waits up to 10 s for address:port to take connections.
bool wait_accepts(const char* address, int port) {
    for (int i = 0; i < 500; i++) {
        if (accepts(address, port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Connects to address and says what became of it: the greeting's code
// ("200"), "closed" for a close without a word, or "no connect".
std::string arrival(const char* address, int port) {
    NntpClient c;
    if (!c.connect_to(address, port)) return "no connect";
    const std::string line = c.read_line(3000);
    return line.empty() ? "closed" : line.substr(0, 3);
}

TEST(Ipv6, reading_and_posting_over_ipv6_loopback_as_over_ipv4) {
    ZovoServer z;
    const std::string log = z.dir() + "/conn.log";
    z.write_settings("hostname:news.test\nshow_debug:1\nlogfile:" + log + "\nlocal.test 1 0\n");
    write_article(z.group_dir("local.test"), 1,
                  article_text(news::msgid(1, 1), "Subject: first\r\nFrom: a@x\r\n", "one\r\n"));
    ASSERT_TRUE(z.start());

    int posted = 1;
    for (const char* address : {"::1", "127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(address);
        NntpClient c;
        ASSERT_TRUE(c.connect_to(address, z.port()));
        EXPECT_EQ(c.read_line().substr(0, 4), "200 ");
        EXPECT_EQ(c.command("GROUP local.test"),
                  "211 " + std::to_string(posted) + " 1 " + std::to_string(posted) + " local.test\r\n");
        EXPECT_EQ(c.command("ARTICLE 1").substr(0, 4), "220 ");
        const std::string article = c.read_multiline();
        EXPECT_NE(article.find("\r\n\r\none\r\n"), std::string::npos) << article;
        ASSERT_EQ(news::post(c, news::simple_article("local.test", address)), "240 article posted ok\r\n");
        posted++;
        // The post's stored form is the same whichever family it came over.
        EXPECT_EQ(c.command("HEAD " + std::to_string(posted)).substr(0, 4), "221 ");
        const std::string head = c.read_multiline();
        EXPECT_NE(head.find("Message-ID: " + news::msgid(1, posted) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Subject: " + std::string(address) + "\r\n"), std::string::npos) << head;
        EXPECT_EQ(c.command("QUIT").substr(0, 4), "205 ");
    }
    // IPv6 prefix: the address's last byte; hello with the whole address.
    EXPECT_TRUE(z.wait_console("[  1:")) << z.console();
    EXPECT_TRUE(z.wait_console("hello ::1 (")) << z.console();
    EXPECT_TRUE(z.wait_console("hello 127.0.0.1 (")) << z.console();
    EXPECT_TRUE(z.wait_console("bye ::1 (")) << z.console();
    EXPECT_TRUE(z.wait_console("bye 127.0.0.1 (")) << z.console();
    const std::string lines = read_file(log);
    EXPECT_NE(lines.find("[             ::1] "), std::string::npos) << lines;
    EXPECT_NE(lines.find("[       127.0.0.1] "), std::string::npos) << lines;
}

// Which clients the host rules let in: IPv4 rules hold no IPv6 client, the
// IPv4-mapped client is the IPv4 one, and a list without a rule for a
// client refuses it as it refuses an IPv4 address that no rule names.
TEST(Ipv6, host_rules_admit_each_family_by_its_own_rules) {
    struct Case {
        const char* rules;
        std::vector<std::pair<const char*, const char*>> arrivals;  // client, outcome
    } cases[] = {
        {"", {{"::1", "200"}, {"127.0.0.1", "200"}}},
        {"user: ::1\n", {{"::1", "200"}, {"127.0.0.1", "closed"}, {"::ffff:127.0.0.1", "closed"}}},
        {"user: 127.0.0.1\n", {{"::1", "closed"}, {"::ffff:127.0.0.1", "200"}, {"127.0.0.1", "200"}}},
        {"user: 127.0.0.*\n", {{"::1", "closed"}, {"127.0.0.1", "200"}}},
        {"user: 127.0.0.0/8\n", {{"::1", "closed"}, {"127.0.0.1", "200"}}},
        {"user: ::ffff:127.0.0.0/104\n", {{"::1", "closed"}, {"127.0.0.1", "200"}}},
        {"user: ::/0\nreject: ::1\n", {{"::1", "closed"}, {"127.0.0.1", "200"}}},
        {"reject: ::ffff:127.0.0.1\n", {{"::1", "200"}, {"127.0.0.1", "closed"}}},
        // ::/64 spans the IPv4-mapped block but is an IPv6 rule: IPv6 clients only.
        {"reject: ::/64\n", {{"::1", "closed"}, {"127.0.0.1", "200"}}},
        {"reject: ::ffff:0:0/96\n", {{"::1", "200"}, {"127.0.0.1", "closed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        ZovoServer z;
        z.write_settings(std::string(c.rules) + "local.test 1 0\n");
        ASSERT_TRUE(z.start_with_args({z.rc_path()}, false));
        ASSERT_TRUE(wait_accepts("::1", z.port()));
        for (const auto& [address, outcome] : c.arrivals)
            EXPECT_EQ(arrival(address, z.port()), outcome) << address;
    }
}

// A group's own host list, by family; a user's grant reaches either family.
TEST(Ipv6, group_host_lists_are_read_by_family) {
    ZovoServer z;
    z.write_settings(
        "pass: ann secret\nuser: ::1 127.0.0.1\nlocal.six 1 0 ::1/128\nlocal.four 2 0 127.0.0.1 %ann\n");
    ASSERT_TRUE(z.start());
    struct Case {
        const char* address;
        bool six, four;
    } cases[] = {{"::1", true, false}, {"::ffff:127.0.0.1", false, true}, {"127.0.0.1", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        NntpClient n;
        ASSERT_TRUE(n.connect_to(c.address, z.port()));
        ASSERT_EQ(n.read_line().substr(0, 4), "200 ");
        EXPECT_EQ(n.command("GROUP local.six").substr(0, 4) == "211 ", c.six);
        EXPECT_EQ(n.command("GROUP local.four").substr(0, 4) == "211 ", c.four);
        EXPECT_EQ(n.command("AUTHINFO USER ann").substr(0, 4), "381 ");
        EXPECT_EQ(n.command("AUTHINFO PASS secret").substr(0, 4), "281 ");
        EXPECT_EQ(n.command("GROUP local.four").substr(0, 4), "211 ");
    }
}

// listen: binds only the addresses it names, on the plain and the TLS port;
// an IPv6 address takes no IPv4 connections, "::" included.
TEST(Ipv6, listen_binds_only_the_named_family_on_both_ports) {
    struct Case {
        const char* listen;
        bool v6, v4;
    } cases[] = {
        {"127.0.0.1", false, true}, {"::1", true, false}, {"::", true, false}, {"::1 127.0.0.1", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        ZovoServer z;
        serve_over(z, Transport::tls);
        z.write_settings(std::string("listen: ") + c.listen + "\nlocal.test 1 0\n");
        ASSERT_TRUE(z.start_with_args({z.rc_path()}, false));
        ASSERT_TRUE(wait_accepts(c.v6 ? "::1" : "127.0.0.1", z.port())) << z.console();
        ASSERT_TRUE(wait_accepts(c.v6 ? "::1" : "127.0.0.1", z.tls_port())) << z.console();
        for (int port : {z.port(), z.tls_port()}) {
            EXPECT_EQ(accepts("::1", port), c.v6) << port;
            EXPECT_EQ(accepts("127.0.0.1", port), c.v4) << port;
        }
        const char* reachable = c.v6 ? "::1" : "127.0.0.1";
        EXPECT_EQ(arrival(reachable, z.port()), "200");
    }
}

TEST(Ipv6, listen_without_a_usable_address_stops_the_start) {
    ZovoServer z;
    z.write_settings("listen: localhost\nlocal.test 1 0\n");
    ASSERT_TRUE(z.start_with_args({z.rc_path()}, false));
    EXPECT_EQ(z.wait_exit(5000), 1) << z.console();
    EXPECT_TRUE(z.wait_console("listen address localhost is not an IPv4 or IPv6 address")) << z.console();
    EXPECT_TRUE(z.wait_console("listen: names no address to listen on")) << z.console();

    ZovoServer check;
    check.write_settings("listen: ::1 10.0.0.x\nlocal.test 1 0\nuser: 2001:db8::/129\n");
    ASSERT_TRUE(check.start_with_args({"--check", check.rc_path()}, false));
    EXPECT_EQ(check.wait_exit(5000), 1) << check.console();
    for (const char* shown :
         {"listen: ::1\n", "listen address 10.0.0.x is not an IPv4 or IPv6 address",
          "host 2001:db8::/129 has no IPv6 prefix length 0..128 after its /; it admits no "
          "address: user: 2001:db8::/129\n",
          "2 ignored, 0 mended\n"})
        EXPECT_TRUE(check.wait_console(shown)) << shown << "\n---\n" << check.console();
}

// A restart listens where the re-read settings say: the old place stops
// taking connections, the new one starts.
TEST(Ipv6, restart_moves_the_listening_socket_to_the_new_address) {
    ZovoServer z;
    z.write_settings("listen: 127.0.0.1\nlocal.test 1 0\n");
    ASSERT_TRUE(z.start());
    EXPECT_FALSE(accepts("::1", z.port()));
    z.write_settings("listen: ::1\nlocal.test 1 0\n");
    ASSERT_EQ(::kill(z.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_accepts("::1", z.port())) << z.console();
    EXPECT_FALSE(accepts("127.0.0.1", z.port()));
    EXPECT_EQ(arrival("::1", z.port()), "200");
}

// ::1 is this machine as 127.0.0.1 is: not held to host_limit. (How IPv6
// clients of other addresses count, by /64, the unit tests show.)
TEST(Ipv6, host_limit_leaves_the_ipv6_loopback_address_alone) {
    ZovoServer z;
    z.write_settings("host_limit: 1\nshow_debug:1\nlocal.test 1 0\n");
    ASSERT_TRUE(z.start());
    NntpClient first;
    ASSERT_TRUE(first.connect_to("::1", z.port()));
    ASSERT_EQ(first.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(arrival("::1", z.port()), "200");
    EXPECT_EQ(z.console().find("host-limit"), std::string::npos) << z.console();
}

// Under tls_auth_only, ::1 is this machine as 127.0.0.1 is: AUTHINFO works
// in clear from both (another address gets 483, as tls_session_test shows).
TEST(Ipv6, authinfo_in_clear_is_taken_from_either_loopback_address) {
    ZovoServer z;
    serve_over(z, Transport::starttls);
    z.write_settings("pass: ann secret\nlocal.test 1 0\n");
    ASSERT_TRUE(z.start());
    for (const char* address : {"::1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(address);
        NntpClient c;
        ASSERT_TRUE(c.connect_to(address, z.port()));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        EXPECT_EQ(c.command("AUTHINFO USER ann").substr(0, 4), "381 ");
        EXPECT_EQ(c.command("AUTHINFO PASS secret").substr(0, 4), "281 ");
    }
}

}  // namespace
