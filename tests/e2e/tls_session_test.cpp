// TLS on a session through the real server: what STARTTLS answers and what
// CAPABILITIES offers on each kind of connection (clear with and without
// STARTTLS offered, after STARTTLS, on the TLS port), AUTHINFO under
// tls_auth_only, the session starting afresh after STARTTLS, the trace and
// the connection log naming TLS, and the TLS port following a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"
#include "tests/support/test_certificates.h"

namespace {

// local.staff is read only by the user ann.
const char* const GROUPS = "hostname:news.test\npass:ann secret\nlocal.open 1 0\nlocal.staff 2 0 %ann\n";

// The whole CAPABILITIES reply.
std::string capabilities_of(NntpClient& c) {
    std::string status = c.command("CAPABILITIES");
    return status + (status.rfind("101 ", 0) == 0 ? c.read_multiline() : "");
}

// How a connection of the table is made.
enum class Way {
    clear,           // the plain port
    after_starttls,  // the plain port, then STARTTLS
    tls_port,        // the TLS port
};

struct Case {
    const char* name;
    const char* settings;  // besides GROUPS (and the pair when with_pair)
    bool with_pair;
    Way way;
    const char* from;  // source address
    bool authinfo;     // AUTHINFO USER offered, and accepted
    bool starttls;     // STARTTLS offered
    const char* starttls_reply;
};

const Case CASES[] = {
    {"no certificate", "", false, Way::clear, "127.0.0.2", true, false,
     "580 Can not initiate TLS negotiation\r\n"},
    {"clear, STARTTLS offered, another machine", "", true, Way::clear, "127.0.0.2", false, true,
     "382 Continue with TLS negotiation\r\n"},
    {"clear, STARTTLS offered, this machine", "", true, Way::clear, "127.0.0.1", true, true,
     "382 Continue with TLS negotiation\r\n"},
    {"clear, STARTTLS not offered", "starttls:0\ntls_auth_only:0\n", true, Way::clear, "127.0.0.2", true,
     false, "502 Command unavailable\r\n"},
    {"clear, AUTHINFO in clear allowed", "tls_auth_only:0\n", true, Way::clear, "127.0.0.2", true, true,
     "382 Continue with TLS negotiation\r\n"},
    {"after STARTTLS", "", true, Way::after_starttls, "127.0.0.2", true, false,
     "502 Command unavailable\r\n"},
    {"TLS port", "", true, Way::tls_port, "127.0.0.2", true, false, "502 Command unavailable\r\n"},
    {"TLS port, STARTTLS off on the plain port", "starttls:0\n", true, Way::tls_port, "127.0.0.2", true,
     false, "502 Command unavailable\r\n"},
};

// Each kind of connection is told what it may do, and may then do it:
// STARTTLS gets the reply of its row, AUTHINFO is accepted exactly where
// AUTHINFO USER is listed (483 elsewhere, for the password line too).
TEST(StartTls, RepliesAndCapabilitiesOnEachKindOfConnection) {
    for (const Case& k : CASES) {
        SCOPED_TRACE(k.name);
        ZovoServer server;
        if (k.with_pair) server.use_tls(valid_pair(server.dir()));
        server.write_settings(std::string(k.settings) + GROUPS);
        ASSERT_TRUE(server.start()) << server.console();

        auto open = [&](NntpClient& c) {
            switch (k.way) {
            case Way::clear: ASSERT_TRUE(c.connect(server.port(), k.from)); break;
            case Way::after_starttls: ASSERT_TRUE(c.connect(Transport::starttls, server, k.from)); break;
            case Way::tls_port: ASSERT_TRUE(c.connect(Transport::tls, server, k.from)); break;
            }
            ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        };

        NntpClient c;
        open(c);
        EXPECT_EQ(capabilities_of(c), news::capabilities(k.authinfo, k.starttls));
        EXPECT_EQ(c.command("STARTTLS"), k.starttls_reply);
        if (std::string(k.starttls_reply).rfind("382 ", 0) == 0) {
            ASSERT_TRUE(c.start_tls());
            EXPECT_EQ(capabilities_of(c), news::capabilities(true, false));
            EXPECT_EQ(c.command("STARTTLS"), "502 Command unavailable\r\n");
        }

        NntpClient a;
        open(a);
        if (k.authinfo) {
            EXPECT_EQ(a.command("AUTHINFO USER ann"), "381 PASS required\r\n");
            EXPECT_EQ(a.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
            EXPECT_EQ(a.command("GROUP local.staff"), "211 0 0 0 local.staff\r\n");
            // Nothing said after a confirmed user may be taken under TLS.
            EXPECT_EQ(a.command("STARTTLS"), "502 Command unavailable\r\n");
        } else {
            EXPECT_EQ(a.command("AUTHINFO USER ann"),
                      "483 Encryption or stronger authentication required\r\n");
            EXPECT_EQ(a.command("AUTHINFO PASS secret"),
                      "483 Encryption or stronger authentication required\r\n");
            EXPECT_EQ(a.command("GROUP local.staff"), "480 Authentication required\r\n");
        }
        EXPECT_EQ(a.command("QUIT"), "205 good by\r\n");
    }
}

// After STARTTLS nothing of the session in clear holds: the group selected
// and a user named (but not yet confirmed) are gone.
TEST(StartTls, SessionStartsAfresh) {
    ZovoServer server;
    server.use_tls(valid_pair(server.dir()));
    server.write_settings(GROUPS);
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(c.command("GROUP local.open"), "211 0 0 0 local.open\r\n");
    ASSERT_EQ(c.command("AUTHINFO USER ann"), "381 PASS required\r\n");
    ASSERT_EQ(c.command("STARTTLS"), "382 Continue with TLS negotiation\r\n");
    ASSERT_TRUE(c.start_tls());
    EXPECT_EQ(c.command("STAT"), "412 Not in a newsgroup.\r\n");
    // PASS without a USER under TLS confirms nobody, so ann's group stays
    // closed.
    EXPECT_EQ(c.command("AUTHINFO PASS secret"), "481 Authentication failed\r\n");
    EXPECT_EQ(c.command("GROUP local.staff"), "480 Authentication required\r\n");
    EXPECT_EQ(c.command("AUTHINFO USER ann"), "381 PASS required\r\n");
    EXPECT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
    EXPECT_EQ(c.command("GROUP local.staff"), "211 0 0 0 local.staff\r\n");
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The trace names the protocol and cipher of each TLS connection, the
// connection log marks those of the TLS port, and a connection in clear is
// logged and traced as before.
TEST(TlsTrace, NamesTlsConnectionsAndLeavesClearOnesAsTheyWere) {
    ZovoServer server;
    server.use_tls(valid_pair(server.dir()));
    const std::string log = server.dir() + "/conn.log";
    server.write_settings("show_debug:1\nsock_gethost:0\nlogfile:" + log + "\n" + GROUPS);
    ASSERT_TRUE(server.start()) << server.console();
    const size_t log_start = read_text(log).size();  // the start line and the port probes

    for (Transport t : {Transport::clear, Transport::tls, Transport::starttls}) {
        NntpClient c;
        ASSERT_TRUE(c.connect(t, server, "127.0.0.3"));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        ASSERT_EQ(c.command("QUIT"), "205 good by\r\n");
        EXPECT_TRUE(c.wait_closed());
    }
    EXPECT_TRUE(server.wait_console("] starttls TLSv1.3 TLS_")) << server.console();
    EXPECT_NE(server.console().find("] tls TLSv1.3 TLS_"), std::string::npos) << server.console();

    std::vector<std::string> lines;
    std::istringstream in(read_text(log).substr(log_start));
    for (std::string line; std::getline(in, line);)
        if (line.find("[       127.0.0.3]") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << read_text(log);
    EXPECT_EQ(lines[0].substr(19), " [       127.0.0.3] ---unknown--- ");
    EXPECT_EQ(lines[1].substr(19), " [       127.0.0.3] ---unknown--- ==tls==");
    // STARTTLS comes after the connection is logged.
    EXPECT_EQ(lines[2].substr(19), " [       127.0.0.3] ---unknown--- ");
}

// A restart listens on a changed TLS port and no longer on the old one, and
// stops listening when the port becomes 0; the plain port serves on.
TEST(TlsPort, FollowsTheSettingsAcrossARestart) {
    ZovoServer server;
    TestPair pair = valid_pair(server.dir());
    const std::string pair_lines = "tls_cert:" + pair.cert + "\ntls_key:" + pair.key + "\n";
    int first = free_port();
    server.write_settings(pair_lines + "tls_port:" + std::to_string(first) + "\n" + GROUPS);
    ASSERT_TRUE(server.start()) << server.console();
    {
        NntpClient c;
        ASSERT_TRUE(c.connect_tls(first));
        EXPECT_EQ(c.read_line().substr(0, 4), "200 ");
    }

    // A greeting over TLS on port, within a few seconds of a restart.
    auto served_over_tls = [](int port) {
        for (int i = 0; i < 200; ++i) {
            NntpClient c;
            if (c.connect_tls(port) && c.read_line().rfind("200 ", 0) == 0) return true;
            usleep(25 * 1000);
        }
        return false;
    };

    int second = free_port();
    server.write_settings(pair_lines + "tls_port:" + std::to_string(second) + "\n" + GROUPS);
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(served_over_tls(second)) << server.console();
    NntpClient old_port;
    EXPECT_FALSE(old_port.connect(first));

    server.write_settings(pair_lines + GROUPS);
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        NntpClient c;
        closed = !c.connect(second);
        if (!closed) usleep(25 * 1000);
    }
    EXPECT_TRUE(closed);
    NntpClient plain;
    ASSERT_TRUE(plain.connect(server.port()));
    EXPECT_EQ(plain.read_line().substr(0, 4), "200 ");
    EXPECT_TRUE(server.running());
}

}  // namespace
