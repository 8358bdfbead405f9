// Clients of either family: the host-token parser and the rule matcher for
// IPv6 addresses and prefixes and IPv4 prefixes, the IPv4-mapped client
// being the IPv4 one, the per-/64 connection count, and the address in trace
// prefixes and the connection log.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/client_address.h"
#include "base/host_count.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "connection/access.h"
#include "platform/net.h"
#include "server/accept_loop.h"
#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

ClientAddress client(const char* text) {
    NetAddress a{};
    EXPECT_TRUE(net_parse_ip(text, &a)) << text;
    return ClientAddress::from_net(a);
}

AddressRange rule(const char* token) {
    AddressRange r{};
    const char* problem = nullptr;
    EXPECT_TRUE(parse_host_pattern(token, &r, &problem)) << token << ": " << (problem ? problem : "");
    return r;
}

TEST(ClientAddresses, an_ipv4_mapped_peer_is_the_ipv4_client) {
    const ClientAddress mapped = client("::ffff:192.0.2.7");
    const ClientAddress v4 = client("192.0.2.7");
    EXPECT_TRUE(mapped.is_v4());
    EXPECT_EQ(mapped, v4);
    EXPECT_EQ(mapped.v4(), v4.v4());
    EXPECT_EQ(last_octet(mapped), 7);
    char text[CLIENT_ADDRESS_TEXT];
    EXPECT_STREQ(client_address_text(mapped, text), "192.0.2.7");

    const ClientAddress v6 = client("2001:db8::1:fe");
    EXPECT_FALSE(v6.is_v4());
    EXPECT_FALSE(v6 == client("::1"));
    EXPECT_EQ(last_octet(v6), 0xFE);
    EXPECT_STREQ(client_address_text(v6, text), "2001:db8::1:fe");
    for (const char* local : {"::1", "127.0.0.1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(client(local).is_loopback());
    for (const char* other : {"::2", "127.0.0.2", "::7f00:1", "1.0.0.127"})
        EXPECT_FALSE(client(other).is_loopback()) << other;
    // An IPv4 word and the record whose first four bytes hold it agree.
    ClientAddress zeroed{};
    const unsigned char octets[4] = {10, 1, 2, 3};
    memcpy(static_cast<void*>(&zeroed), octets, 4);
    EXPECT_EQ(zeroed, client("10.1.2.3"));
}

// Which clients each rule holds. An IPv4 rule never holds an IPv6 client;
// an IPv6 rule holds IPv4 clients (as ::ffff:a.b.c.d) only when it is ::/0
// or written inside ::ffff:0:0/96.
TEST(HostRules, each_form_holds_exactly_its_clients) {
    struct Case {
        const char* token;
        std::vector<const char*> held;
        std::vector<const char*> not_held;
    } cases[] = {
        {"::/0", {"::1", "2001:db8::1", "10.0.0.1", "::ffff:127.0.0.1"}, {}},
        {"::1", {"::1"}, {"::2", "127.0.0.1", "0.0.0.1"}},
        {"::/64", {"::1", "::ffff:0:1:2"}, {"127.0.0.1", "::ffff:127.0.0.1", "0.0.0.0"}},
        {"::/1", {"::1", "7fff::1"}, {"10.0.0.1", "8000::1"}},
        {"::ffff:0:0/96", {"10.0.0.1", "255.255.255.255"}, {"::1", "::fffe:0:1"}},
        {"::ffff:10.0.0.0/95", {"::fffe:0:1"}, {"10.0.0.1"}},
        {"2001:db8::1/128", {"2001:db8::1"}, {"2001:db8::2"}},
        {"2001:db8:0:1::/64", {"2001:db8:0:1::1", "2001:db8:0:1:ffff:ffff:ffff:ffff"}, {"2001:db8:0:2::1"}},
        {"2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "2001:db7:ffff::1"}},
        // Odd lengths end inside a byte.
        {"2001:db8:8000::/33", {"2001:db8:8000::1", "2001:db8:ffff::"}, {"2001:db8:7fff::1"}},
        {"fe80::/10", {"fe80::1", "febf:ffff::1"}, {"fec0::1", "fe7f::1"}},
        {"2001:db8::1/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
        // Bits past the length are ignored.
        {"2001:db8:1:2:3::/16", {"2001:ffff::1"}, {"2002::1"}},
        {"::ffff:10.0.0.0/104", {"10.9.8.7", "::ffff:10.1.1.1"}, {"11.0.0.1", "::a00:1"}},
        {"10.0.0.0/8", {"10.255.1.2", "::ffff:10.0.0.1"}, {"11.0.0.0", "9.255.255.255", "::a00:1"}},
        {"192.168.1.128/25", {"192.168.1.128", "192.168.1.255"}, {"192.168.1.127", "192.168.2.200"}},
        {"172.16.0.0/12", {"172.31.255.255", "172.16.0.0"}, {"172.32.0.0", "172.15.255.255"}},
        {"10.1.2.3/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
        {"10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.4"}},
        {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"::1", "::7f00:1"}},
        {"10.*.*.*", {"10.0.0.0", "10.203.0.9"}, {"::1", "::a00:1", "2001:db8::1"}},
        {"10.[0-3].*.*", {"10.3.200.1"}, {"10.4.0.1", "::ffff:10.4.0.1", "::a00:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        const AddressRange r = rule(c.token);
        EXPECT_FALSE(is_end_marker(r));
        for (const char* a : c.held) EXPECT_TRUE(rule_holds(r, client(a))) << a;
        for (const char* a : c.not_held) EXPECT_FALSE(rule_holds(r, client(a))) << a;
    }
    // The every-address rule is ::/0; the IPv4 box of every IPv4 address is not.
    EXPECT_TRUE(same_rule(rule("::/0"), EVERY_ADDRESS));
    EXPECT_FALSE(same_rule(rule("0.0.0.0/0"), EVERY_ADDRESS));
    EXPECT_FALSE(rule_holds(rule("0.0.0.0/0"), client("::1")));
    EXPECT_TRUE(rule_holds(EVERY_ADDRESS, client("2001:db8::1")));
}

// Malformed IPv6 and prefix tokens fail and say why; the Parts' forms that
// fail still fail without a reason of their own (the reader's old message).
TEST(HostRules, malformed_tokens_are_refused_with_a_reason) {
    struct Case {
        const char* token;
        const char* reason;  // part of the problem text; null: none given
    } cases[] = {
        {"2001:db8::/129", "IPv6 prefix length 0..128"},
        {"2001:db8::/", "IPv6 prefix length 0..128"},
        {"2001:db8::/-1", "IPv6 prefix length 0..128"},
        {"2001:db8::/+8", "IPv6 prefix length 0..128"},
        {"2001:db8::/0x10", "IPv6 prefix length 0..128"},
        {"2001:db8::/0064", "IPv6 prefix length 0..128"},
        {"::1/64/64", "IPv6 prefix length 0..128"},
        {"2001:db8:::1", "not an IPv6 address"},
        {"1:2:3:4:5:6:7:8:9", "not an IPv6 address"},
        {"g::1", "not an IPv6 address"},
        {":", "not an IPv6 address"},
        {"/64", "not an IPv4 address"},
        {"::1%eth0", "not an IPv6 address"},
        {"10.0.0.0/33", "IPv4 prefix length 0..32"},
        {"10.0.0.0/8x", "IPv4 prefix length 0..32"},
        {"10.0.0.0/", "IPv4 prefix length 0..32"},
        {"10.0.0/8", "not an IPv4 address"},
        {"10.0.0.*/8", "not an IPv4 address"},
        {"256.0.0.0/8", "not an IPv4 address"},
        {"10.0.0.x", nullptr},
        {"10.[3-1].*.*", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        AddressRange r{};
        const char* problem = "unset";
        EXPECT_FALSE(parse_host_pattern(c.token, &r, &problem));
        if (c.reason == nullptr)
            EXPECT_EQ(problem, nullptr);
        else
            EXPECT_NE(problem != nullptr ? std::string(problem).find(c.reason) : std::string::npos,
                      std::string::npos)
                << (problem ? problem : "null");
    }
}

std::string parse_captured(const std::string& text) {
    console_enabled = 1;
    testing::internal::CaptureStdout();
    parse_settings_text(text.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// IPv6 tokens take their places in the tables like IPv4 ones; a bad one is
// reported, counted as ignored, and (on a user line) still closes the list.
TEST(HostRules, settings_lines_take_ipv6_tokens_into_the_tables) {
    const std::string out = parse_captured(
        "user: 2001:db8::/48 2001:db8::/200\nreject: 2001:db8::bad\n"
        "local.six 1 0 ::1 10.0.0.0/8\nlocal.all 2 0\n");
    EXPECT_NE(
        out.find("zovo.rc: host 2001:db8::/200 has no IPv6 prefix length 0..128 after its /; it admits no "
                 "address: user: 2001:db8::/48 2001:db8::/200"),
        std::string::npos)
        << out;
    EXPECT_EQ(settings_ignored, 1) << out;
    EXPECT_EQ(reject_count, 1);
    EXPECT_EQ(reject_check(client("2001:db8::bad")), 0);
    EXPECT_EQ(reject_check(client("2001:db8::bae")), -1);
    // user-line prefix, then the group's ::1 and 10/8, then the end marker
    EXPECT_EQ(allowed_host_count, 4);
    EXPECT_EQ(allowed_host_check(client("2001:db8:0:ffff::1")), 0);
    EXPECT_EQ(allowed_host_check(client("::1")), 0);
    EXPECT_EQ(allowed_host_check(client("10.2.3.4")), 0);
    EXPECT_EQ(allowed_host_check(client("2001:db9::1")), -1);
    EXPECT_EQ(allowed_host_check(client("127.0.0.1")), -1);
    EXPECT_EQ(group_host_check(0, client("::1")), 0);
    EXPECT_EQ(group_host_check(0, client("::ffff:10.0.0.1")), 0);
    EXPECT_EQ(group_host_check(0, client("::2")), -1);
    EXPECT_EQ(group_host_check(1, client("2001:db9::1")), 0);  // no tokens: every address
}

TEST(ListenSetting, takes_addresses_of_both_families_and_reports_others) {
    std::string out = parse_captured("local.g 1 0\n");
    EXPECT_EQ(settings.listen_count, -1);

    out = parse_captured(
        "listen: 127.0.0.1 ::1\nlisten: 2001:db8::5 ::1/128 localhost 10.0.0 ::0:1\nlocal.g 1 0\n");
    ASSERT_EQ(settings.listen_count, 3);
    char text[NET_IP_TEXT_SIZE];
    EXPECT_STREQ(net_ip_text(settings.listen_addresses[0], text), "127.0.0.1");
    EXPECT_TRUE(net_is_mapped_v4(settings.listen_addresses[0]));
    EXPECT_STREQ(net_ip_text(settings.listen_addresses[1], text), "::1");
    EXPECT_STREQ(net_ip_text(settings.listen_addresses[2], text), "2001:db8::5");
    EXPECT_EQ(settings_ignored, 3);
    for (const char* bad : {"::1/128", "localhost", "10.0.0"})
        EXPECT_NE(out.find(std::string("zovo.rc: listen address ") + bad + " is not an IPv4 or IPv6 address"),
                  std::string::npos)
            << out;

    // Nothing usable named: not "everywhere" but nowhere (the start fails).
    parse_captured("listen: nowhere\nlocal.g 1 0\n");
    EXPECT_EQ(settings.listen_count, 0);
}

// Whether one more connection from c is counted in under a host_limit of limit.
bool enter(const ClientAddress& c, int limit) { return host_connection_enter(c, limit, 0) == HostEntry::entered; }

// IPv6 clients count by /64; IPv4 clients (mapped or not) by address.
TEST(HostLimit, ipv6_clients_count_by_their_64) {
    const ClientAddress a = client("2001:db8:1:2::1");
    const ClientAddress same_64 = client("2001:db8:1:2:ffff:ffff:ffff:ffff");
    const ClientAddress next_64 = client("2001:db8:1:3::1");
    ASSERT_TRUE(enter(a, 2));
    ASSERT_TRUE(enter(same_64, 2));
    EXPECT_FALSE(enter(client("2001:db8:1:2:abcd::9"), 2));
    EXPECT_EQ(host_connection_count(a), 2);
    EXPECT_TRUE(enter(next_64, 2));
    EXPECT_EQ(host_connection_count(next_64), 1);

    // ::/64 holds ::1 and ::2, but not the IPv4 clients (::ffff:0:0/96 is in it).
    ASSERT_TRUE(enter(client("::1"), 1));
    EXPECT_FALSE(enter(client("::2"), 1));
    ASSERT_TRUE(enter(client("127.0.0.1"), 1));
    EXPECT_FALSE(enter(client("::ffff:127.0.0.1"), 1));
    EXPECT_TRUE(enter(client("127.0.0.2"), 1));

    for (const ClientAddress& c :
         {a, same_64, next_64, client("::1"), client("127.0.0.1"), client("127.0.0.2")})
        host_connection_leave(c);
    EXPECT_EQ(host_connection_count(a), 0);
    EXPECT_EQ(host_connection_count(client("::1")), 0);
    EXPECT_EQ(host_connection_count(client("127.0.0.1")), 0);
}

std::string captured_trace(const ClientAddress& a) {
    settings.show_debug = 1;
    testing::internal::CaptureStdout();
    trace_client(1, a, "x\n");
    trace_peer(a, "sorry", nullptr, "");
    fflush(stdout);
    settings.show_debug = 0;
    return testing::internal::GetCapturedStdout();
}

TEST(ClientAddresses, trace_prefix_and_peer_lines_of_both_families) {
    EXPECT_TRUE(std::regex_match(
        captured_trace(client("192.0.2.33")),
        std::regex(R"(\[ 33:[ 0-9]{8}\] x\n\[ 33:[ 0-9]{8}\] sorry 192\.0\.2\.33 \(--unknown--\)\n)")));
    EXPECT_TRUE(std::regex_match(
        captured_trace(client("2001:db8::1:ff")),
        std::regex(R"(\[255:[ 0-9]{8}\] x\n\[255:[ 0-9]{8}\] sorry 2001:db8::1:ff \(--unknown--\)\n)")));
}

// The log's 16-character address field is widened, never cut, for IPv6.
TEST(ConnectionLogLine, ipv6_addresses_are_written_whole) {
    TempDir dir;
    const std::string path = dir.path() + "/conn.log";
    snprintf(settings.logfile, sizeof settings.logfile, "%s", path.c_str());
    write_connection_log(client("::1"), "localhost", false);
    write_connection_log(client("2001:db8:1234:5678:9abc:def0:1234:5678"), nullptr, true);
    write_connection_log(client("::ffff:10.0.0.7"), nullptr, false);
    settings.logfile[0] = '\0';
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    std::regex expected(stamp + R"( \[             ::1\] localhost \n)" + stamp +
                        R"( \[2001:db8:1234:5678:9abc:def0:1234:5678\] ---unknown--- ==no permission==\n)" +
                        stamp + R"( \[        10\.0\.0\.7\] ---unknown--- \n)");
    const std::string text = read_file(path);
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
