// AUTHINFO against the real server over every kind of connection (clear,
// the TLS port, STARTTLS, IPv6): what each sequence of USER and PASS is
// answered and what the next GROUP of a users-only group gets; users of a
// users file beside those of pass: lines; failed logins in the trace and
// the connection log, and slowed and cut per address.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

// ann has a plain password, bob a bcrypt hash in the users file (the form
// htpasswd -B writes; password "hunter2"), carol a sha512-crypt hash.
const char* const USERS_FILE =
    "bob:$2y$05$luzNHRt95f7Cy8qtMaFA4.QExAVrd6Q.q2TEHmjxYHk36JLktCtca\n"
    "carol:$6$yu.hFzD/460QcHdc$XBSg7flC3ek6bRbiJ4CshJyXqGXBvwat5hS.wwBvn8KhyUB33dyZrnNJEqONiuJgifJUq.9szQzs8Xkiwq7jt0\n";
const char* const SETTINGS =
    "hostname:news.test\n"
    "pass:ann secret\n"
    "users_file: users\n"
    "local.open 1 0\n"
    "local.staff 2 0 %ann %bob %carol\n";

const std::string OPENED = "211 0 0 0 local.staff\r\n";
// A group a login could open asks a connection without a confirmed user to log in.
const std::string CLOSED = "480 Authentication required\r\n";
const std::string FAILED = "481 Authentication failed\r\n";
const std::string USER_OK = "381 PASS required\r\n";
const std::string PASS_OK = "281 authinfo succeeded\r\n";
const std::string AGAIN = "502 Command unavailable\r\n";

struct Step {
    std::string line;
    std::string reply;
};
struct Sequence {
    const char* name;
    std::vector<Step> steps;
    const std::string& group_reply;
};

const std::vector<Sequence>& sequences() {
    static const std::vector<Sequence> all = {
        {"plain password", {{"AUTHINFO USER ann", USER_OK}, {"AUTHINFO PASS secret", PASS_OK}}, OPENED},
        {"bcrypt hash from the users file",
         {{"authinfo user bob", USER_OK}, {"authinfo pass hunter2", PASS_OK}},
         OPENED},
        {"sha512-crypt hash", {{"AUTHINFO USER carol", USER_OK}, {"AUTHINFO PASS secret", PASS_OK}}, OPENED},
        {"wrong password", {{"AUTHINFO USER ann", USER_OK}, {"AUTHINFO PASS Secret", FAILED}}, CLOSED},
        {"longer and shorter passwords",
         {{"AUTHINFO USER ann", USER_OK}, {"AUTHINFO PASS secretX", FAILED}, {"AUTHINFO PASS secre", FAILED}},
         CLOSED},
        {"unknown user", {{"AUTHINFO USER nobody", USER_OK}, {"AUTHINFO PASS secret", FAILED}}, CLOSED},
        {"password before any user", {{"AUTHINFO PASS secret", FAILED}}, CLOSED},
        {"an unknown name forgets the earlier one",
         {{"AUTHINFO USER ann", USER_OK}, {"AUTHINFO USER nobody", USER_OK}, {"AUTHINFO PASS secret", FAILED}},
         CLOSED},
        {"a wrong password, then the right one",
         {{"AUTHINFO USER bob", USER_OK}, {"AUTHINFO PASS hunter", FAILED}, {"AUTHINFO PASS hunter2", PASS_OK}},
         OPENED},
        {"no second login once confirmed",
         {{"AUTHINFO USER ann", USER_OK},
          {"AUTHINFO PASS secret", PASS_OK},
          {"AUTHINFO USER bob", AGAIN},
          {"AUTHINFO PASS hunter2", AGAIN}},
         OPENED},
        {"long, high-byte and NUL values",
         {{"AUTHINFO USER " + std::string(1000, 'a'), FAILED},
          {"AUTHINFO USER ann\xff", USER_OK},
          {std::string("AUTHINFO PASS sec\0ret\xfe", 23), FAILED},
          {"AUTHINFO PASS", "500 What?\r\n"}},
         CLOSED},
    };
    return all;
}

// A server for one kind of connection, with the users file beside zovo.rc.
void start_server(ZovoServer& z, Transport transport, const std::string& extra = "") {
    serve_over(z, transport);
    write_file(z.dir() + "/users", USERS_FILE);
    z.write_settings(extra + SETTINGS);
    ASSERT_TRUE(z.start());
}

// Runs one sequence on a fresh connection and then GROUP local.staff.
void run_sequence(NntpClient& c, const Sequence& q) {
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    for (const Step& step : q.steps) EXPECT_EQ(c.command(step.line), step.reply) << step.line.substr(0, 40);
    EXPECT_EQ(c.command("GROUP local.staff"), q.group_reply);
    EXPECT_EQ(c.command("QUIT").substr(0, 4), "205 ");
}

class Authinfo : public ::testing::TestWithParam<Transport> {};

// Each sequence from an address of its own: failures count per address.
TEST_P(Authinfo, each_sequence_gets_its_replies_and_the_group_what_it_granted) {
    ZovoServer z;
    start_server(z, GetParam(), "tls_auth_only:0\n");
    int source = 20;
    for (const Sequence& q : sequences()) {
        SCOPED_TRACE(q.name);
        NntpClient c;
        const std::string from = "127.0.0." + std::to_string(source++);
        ASSERT_TRUE(c.connect(GetParam(), z, from.c_str()));
        run_sequence(c, q);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Authinfo,
                         ::testing::Values(Transport::clear, Transport::tls, Transport::starttls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
    return transport_name(info.param);
});

// The same over ::1, the one IPv6 loopback address: a server per sequence,
// so that failures of one do not slow the next.
TEST(AuthinfoIpv6, each_sequence_gets_its_replies_and_the_group_what_it_granted) {
    {
        ZovoServer probe;
        probe.write_settings("local.open 1 0\n");
        ASSERT_TRUE(probe.start());
        NntpClient c;
        if (!c.connect_to("::1", probe.port())) GTEST_SKIP() << "no IPv6 loopback";
    }
    for (const Sequence& q : sequences()) {
        SCOPED_TRACE(q.name);
        ZovoServer z;
        start_server(z, Transport::clear);
        NntpClient c;
        ASSERT_TRUE(c.connect_to("::1", z.port()));
        run_sequence(c, q);
    }
}

// Under tls_auth_only a connection in clear from another machine is refused
// before its password is looked at, failure or not.
TEST(AuthinfoTlsOnly, clear_connections_from_elsewhere_get_483) {
    ZovoServer z;
    start_server(z, Transport::starttls);
    NntpClient c;
    ASSERT_TRUE(c.connect(z.port(), "127.0.0.2"));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    const std::string refused = "483 Encryption or stronger authentication required\r\n";
    EXPECT_EQ(c.command("AUTHINFO USER ann"), refused);
    EXPECT_EQ(c.command("AUTHINFO PASS wrong"), refused);
    EXPECT_EQ(c.command("GROUP local.staff"), CLOSED);
}

// Three failures from an address go at once; the fourth waits at least the
// first step (1 s), the fifth longer, and the connection closes after the
// fifth. Each failure is one line in the trace and the connection log with
// the address and the name tried; a login names its user.
TEST(AuthinfoFailures, are_logged_slowed_and_cut_after_five) {
    ZovoServer z;
    const std::string log = z.dir() + "/conn.log";
    serve_over(z, Transport::clear);
    write_file(z.dir() + "/users", USERS_FILE);
    z.write_settings("show_debug:1\nlogfile:" + log + "\n" + SETTINGS);
    ASSERT_TRUE(z.start());

    NntpClient c;
    ASSERT_TRUE(c.connect(z.port(), "127.0.0.7"));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(c.command("AUTHINFO USER ann"), USER_OK);
    using Clock = std::chrono::steady_clock;
    std::vector<long long> took;
    for (int i = 1; i <= 5; i++) {
        const auto start = Clock::now();
        EXPECT_EQ(c.command("AUTHINFO PASS guess" + std::to_string(i)), FAILED) << i;
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    for (int i = 0; i < 3; i++) EXPECT_LT(took[i], 900) << "failure " << i + 1;
    EXPECT_GE(took[3], 1000);
    EXPECT_GE(took[4], 2000);
    std::string extra;
    EXPECT_TRUE(c.wait_closed(3000, &extra));
    EXPECT_EQ(extra, "");

    // Another address is not slowed; its login is logged with the user.
    NntpClient d;
    ASSERT_TRUE(d.connect(z.port(), "127.0.0.8"));
    ASSERT_EQ(d.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(d.command("AUTHINFO USER nob\xe9" "dy\""), USER_OK);
    const auto start = Clock::now();
    EXPECT_EQ(d.command("AUTHINFO PASS x"), FAILED);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 900);
    EXPECT_EQ(d.command("AUTHINFO USER bob"), USER_OK);
    EXPECT_EQ(d.command("AUTHINFO PASS hunter2"), PASS_OK);
    EXPECT_EQ(d.command("QUIT").substr(0, 4), "205 ");

    EXPECT_TRUE(z.wait_console("authinfo-ok ")) << z.console();
    const std::string console = z.console();
    EXPECT_NE(console.find(" 127.0.0.7 user \"ann\"\n"), std::string::npos) << console;
    const std::string lines = read_file(log);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    std::regex ann_failure(stamp + R"( \[       127\.0\.0\.7\] authinfo-fail user "ann"\n)");
    auto n = std::distance(std::sregex_iterator(lines.begin(), lines.end(), ann_failure), std::sregex_iterator());
    EXPECT_EQ(n, 5) << lines;
    // The high byte and the quote of the name tried are shown escaped:
    // a name cannot break the line or forge another.
    EXPECT_TRUE(std::regex_search(lines, std::regex(stamp + R"( \[       127\.0\.0\.8\] authinfo-fail user "nob\\xE9dy\\x22"\n)")))
        << lines;
    EXPECT_TRUE(std::regex_search(lines, std::regex(stamp + R"( \[       127\.0\.0\.8\] authinfo-ok user "bob"\n)")))
        << lines;
}

}  // namespace
