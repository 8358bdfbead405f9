// Logging in as clients and administrators meet it: Python's nntplib told
// no by a wrong password, fail2ban's own tool matching the failure lines of
// a real connection log with the shipped filter, and the users file at
// start (missing: the server does not start) and at a restart (gone: the
// users of before stay).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

constexpr int SKIPPED = 77;  // the script's status when nntplib cannot be imported

std::string source_dir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/e2e/"));
}

bool present(const char* program) {
    std::string ignored;
    return run_command(std::string("command -v ") + program, &ignored) == 0;
}

const char* const SETTINGS = "hostname:news.test\npass:ann secret\nlocal.open 1 0\nlocal.staff 2 0 %ann\n";

TEST(LoginClients, nntplib_login_with_a_wrong_password_raises_481) {
    if (!present("python3")) GTEST_SKIP() << "no python3";
    ZovoServer z;
    z.write_settings(SETTINGS);
    ASSERT_TRUE(z.start());
    std::string output;
    int status = run_command("timeout 60 python3 " + source_dir() + "/tests/clients/nntplib_login_check.py " +
                         std::to_string(z.port()),
                     &output);
    if (status == SKIPPED) GTEST_SKIP() << "python3 has no nntplib";
    EXPECT_EQ(status, 0) << output;
}

TEST(LoginClients, the_fail2ban_filter_matches_each_failure_of_a_real_log) {
    if (!present("fail2ban-regex")) GTEST_SKIP() << "no fail2ban-regex";
    ZovoServer z;
    const std::string log = z.dir() + "/conn.log";
    z.write_settings("logfile:" + log + "\n" + SETTINGS);
    ASSERT_TRUE(z.start());
    for (const char* from : {"127.0.0.11", "127.0.0.12"}) {
        NntpClient c;
        ASSERT_TRUE(c.connect(z.port(), from));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        EXPECT_EQ(c.command("AUTHINFO USER x\"] 10.1.1.1 "), "381 PASS required\r\n");
        EXPECT_EQ(c.command("AUTHINFO PASS wrong"), "481 Authentication failed\r\n");
        EXPECT_EQ(c.command("AUTHINFO USER ann"), "381 PASS required\r\n");
        EXPECT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
        EXPECT_EQ(c.command("QUIT").substr(0, 4), "205 ");
    }
    std::string output;
    int status = run_command("fail2ban-regex -v " + log + " " + source_dir() + "/packaging/fail2ban/zovo.conf", &output);
    EXPECT_EQ(status, 0) << output;
    // Two failures, each of its own address; the logins and the connection
    // lines are not failures.
    EXPECT_NE(output.find(" 2 matched"), std::string::npos) << output;
    EXPECT_NE(output.find("127.0.0.11"), std::string::npos) << output;
    EXPECT_NE(output.find("127.0.0.12"), std::string::npos) << output;
    EXPECT_EQ(output.find("10.1.1.1 "), std::string::npos) << output;
}

TEST(UsersFileAtStart, a_missing_users_file_stops_the_start_with_status_1) {
    ZovoServer z;
    z.write_settings("users_file: users\n" + std::string(SETTINGS));
    ASSERT_TRUE(z.start_with_args({z.rc_path()}, false));
    EXPECT_EQ(z.wait_exit(10000), 1);
    EXPECT_NE(z.console().find("users_file " + z.dir() + "/users cannot be read"), std::string::npos)
        << z.console();
}

// A restart after the file went away keeps its users: bob still logs in.
TEST(UsersFileAtRestart, a_restart_that_cannot_read_the_file_keeps_its_users) {
    ZovoServer z;
    write_file(z.dir() + "/users", "bob:$2y$05$luzNHRt95f7Cy8qtMaFA4.QExAVrd6Q.q2TEHmjxYHk36JLktCtca\n");
    z.write_settings("users_file: users\nhostname:news.test\nlocal.open 1 0\nlocal.staff 2 0 %bob\n");
    ASSERT_TRUE(z.start());
    ASSERT_EQ(unlink((z.dir() + "/users").c_str()), 0);
    ASSERT_EQ(kill(z.pid(), SIGHUP), 0);
    ASSERT_TRUE(z.wait_console("keeping the 1 users read before", 10000)) << z.console();
    for (int attempt = 0; attempt < 50; attempt++) {
        NntpClient c;
        if (!c.connect(z.port()) || c.read_line().substr(0, 4) != "200 ") {
            usleep(100000);
            continue;
        }
        EXPECT_EQ(c.command("AUTHINFO USER bob"), "381 PASS required\r\n");
        EXPECT_EQ(c.command("AUTHINFO PASS hunter2"), "281 authinfo succeeded\r\n");
        EXPECT_EQ(c.command("GROUP local.staff"), "211 0 0 0 local.staff\r\n");
        return;
    }
    FAIL() << "no connection after the restart\n" << z.console();
}

}  // namespace
