// Python's nntplib, a newsreader library that chooses its commands from
// CAPABILITIES, run against the real server (tests/clients/nntplib_check.py)
// in clear, with NNTP_SSL on the TLS port, and upgraded with starttls().
// Skipped where python3 or nntplib is missing.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

constexpr int SKIPPED = 77;  // the script's status when nntplib cannot be imported

std::string script_path() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/e2e/")) + "/clients/nntplib_check.py";
}

bool python3_present() {
    std::string ignored;
    return run_command("python3 -c 'import sys; sys.exit(0)'", &ignored) == 0;
}

// The group the script reads: local.open with two articles.
void write_open_group(ZovoServer& z) {
    write_article(z.group_dir("local.open"), 1,
                  article_text(news::msgid(1, 1), "Subject: first\r\nFrom: a@x\r\nDate: d1\r\n", "one\r\n"));
    write_article(
        z.group_dir("local.open"), 2,
        article_text(news::msgid(1, 2), "Subject: second\r\nFrom: b@x\r\nDate: d2\r\n", "one\r\ntwo\r\n"));
}

class Nntplib : public ::testing::TestWithParam<Transport> {};

TEST_P(Nntplib, ReadsCapabilitiesOverviewAndHeaders) {
    if (!python3_present()) GTEST_SKIP() << "no python3";

    ZovoServer z;
    const TestPair pair = serve_over(z, GetParam());
    z.write_settings("hostname:news.test\npass:ann secret\nlocal.open 1 0\n");
    write_open_group(z);
    ASSERT_TRUE(z.start());

    const Transport transport = GetParam();
    std::string command = "timeout 60 python3 " + script_path() + " " +
                          std::to_string(transport == Transport::tls ? z.tls_port() : z.port()) + " '" +
                          news::msgid(1, 2) + "' " + transport_name(transport);
    if (transport != Transport::clear) command += " '" + pair.cert + "'";
    std::string output;
    int status = run_command(command, &output);
    if (status == SKIPPED) GTEST_SKIP() << "python3 has no nntplib";
    EXPECT_EQ(status, 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Transports, Nntplib,
                         ::testing::Values(Transport::clear, Transport::tls, Transport::starttls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
    return transport_name(info.param);
});

// The same over IPv6: a server that listens on ::1 alone, nntplib connecting
// to that address.
TEST(NntplibIpv6, ReadsOverIpv6Loopback) {
    if (!python3_present()) GTEST_SKIP() << "no python3";
    ZovoServer z;
    z.write_settings("hostname:news.test\npass:ann secret\nlisten: ::1\nlocal.open 1 0\n");
    write_open_group(z);
    ASSERT_TRUE(z.start_with_args({z.rc_path()}, false));
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        NntpClient probe;
        listening = probe.connect_to("::1", z.port());
        if (!listening) usleep(20 * 1000);
    }
    ASSERT_TRUE(listening) << z.console();
    std::string output;
    int status = run_command("NNTP_HOST=::1 timeout 60 python3 " + script_path() + " " + std::to_string(z.port()) +
                         " '" + news::msgid(1, 2) + "' clear",
                     &output);
    if (status == SKIPPED) GTEST_SKIP() << "python3 has no nntplib";
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
