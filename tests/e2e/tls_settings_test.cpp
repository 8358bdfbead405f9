// The certificate and key of zovo.rc on the real binary: what --check says of
// a pair, a start with a pair that cannot be used (refused, status 1, never
// a server in clear), and a restart with a broken pair (the running pair
// stays).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/test_certificates.h"

namespace {

std::string pair_lines(const TestPair& p) { return "tls_cert:" + p.cert + "\ntls_key:" + p.key + "\n"; }

const char* const GROUP = "local.general 1 0\n";

TEST(TlsCheck, SaysWhetherThePairWouldLoadAndWhenItExpires) {
    TempDir certs;
    TestPair valid = valid_pair(certs.path()), expiring = expiring_pair(certs.path(), 10),
             expired = expired_pair(certs.path()), mismatched = mismatched_pair(certs.path());
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::vector<std::string> shown;
    } cases[] = {
        {"no TLS", GROUP, 0, {"tls: none\n"}},
        {"valid pair",
         pair_lines(valid) + "tls_port:10563\n" + GROUP,
         0,
         {"tls port: 10563\n", "starttls: offered\n", "authinfo only under tls (or from this machine): yes\n",
          "CN=news.test, expires ", "(365 days)\n"}},
        {"expiring in 10 days",
         pair_lines(expiring) + GROUP,
         0,
         {"(10 days)\n", "warning: the certificate expires in 10 days\n"}},
        {"expired", pair_lines(expired) + GROUP, 1, {"has expired: the server would not start\n"}},
        {"key of another certificate",
         pair_lines(mismatched) + GROUP,
         1,
         {"no usable PEM private key for the certificate in " + mismatched.key}},
        {"certificate without key",
         "tls_cert:" + valid.cert + "\n" + GROUP,
         1,
         {"tls_cert: without tls_key: (both or neither)\n", "tls: tls_cert: and tls_key: go together"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        server.write_settings(c.text);
        ASSERT_TRUE(server.start_with_args({"--check", server.rc_path()}, false));
        EXPECT_EQ(server.wait_exit(5000), c.status) << server.console();
        for (const std::string& part : c.shown)
            EXPECT_NE(server.console().find(part), std::string::npos) << part << "\n---\n"
                                                                      << server.console();
    }
}

// A pair that cannot be used stops the start with the reason, before the
// port is opened: the server never runs in clear when TLS was asked for.
TEST(TlsStart, RefusesAPairThatCannotBeUsed) {
    TempDir certs;
    TestPair expired = expired_pair(certs.path()), mismatched = mismatched_pair(certs.path()),
             valid = valid_pair(certs.path());
    const struct {
        const char* name;
        std::string text;
        std::string said;
    } cases[] = {
        {"expired", pair_lines(expired),
         "TLS: the certificate in " + expired.cert + " has expired; not started"},
        {"key of another certificate", pair_lines(mismatched), "no usable PEM private key"},
        {"key missing", "tls_cert:" + valid.cert + "\n",
         "TLS: tls_cert: and tls_key: go together; not started"},
        {"unreadable key", "tls_cert:" + valid.cert + "\ntls_key:" + certs.path() + "/none.key\n",
         "cannot read the key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        server.write_settings(c.text + GROUP);
        ASSERT_TRUE(server.start_with_args({server.rc_path()}, false));
        EXPECT_EQ(server.wait_exit(10000), 1) << server.console();
        EXPECT_NE(server.console().find(c.said), std::string::npos) << server.console();
        NntpClient client;
        EXPECT_FALSE(client.connect(server.port()));
    }
}

// A restart loads the pair again; when the new one fails the server goes on
// with the one it has, and says so.
TEST(TlsRestart, ABrokenPairKeepsTheRunningOne) {
    TempDir certs;
    TestPair valid = valid_pair(certs.path()), expired = expired_pair(certs.path());
    ZovoServer server;
    server.write_settings(pair_lines(valid) + GROUP);
    ASSERT_TRUE(server.start()) << server.console();

    server.write_settings(pair_lines(expired) + GROUP);
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(server.wait_console("has expired; the certificate in use stays")) << server.console();
    // The port is listened on again once the rebuild is done.
    std::string greeting;
    for (int i = 0; i < 200 && greeting.rfind("200 ", 0) != 0; ++i) {
        NntpClient client;
        if (client.connect(server.port())) greeting = client.read_line();
        if (greeting.rfind("200 ", 0) != 0) usleep(25 * 1000);
    }
    EXPECT_EQ(greeting.substr(0, 4), "200 ") << server.console();
    EXPECT_TRUE(server.running());
}

}  // namespace
