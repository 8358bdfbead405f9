// The would-block fallback changes only the connection it happened on: a
// non-blocking socket that could take nothing right after a writability wait
// goes on in blocking mode, while the next connection still gets the socket
// modes of the settings. The refusal is injected by a preloaded send wrapper
// that also logs each socket's mode at every send.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

using news::HOST;

struct SendLine {
    int fd, nonblocking, nodelay;
};

// The "send" lines of the log from offset on.
std::vector<SendLine> sends_after(const std::string& log, size_t offset) {
    std::vector<SendLine> out;
    std::istringstream in(log.substr(offset));
    std::string line;
    while (std::getline(in, line)) {
        SendLine s;
        if (sscanf(line.c_str(), "send fd=%d nonblocking=%d nodelay=%d", &s.fd, &s.nonblocking, &s.nodelay) ==
            3)
            out.push_back(s);
    }
    return out;
}

// Sets an environment variable for the server about to start and puts the
// old value back when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(SendFallback, a_refused_send_turns_only_its_own_connection_blocking) {
    ZovoServer server;
    server.write_settings("hostname:" + HOST + "\nsock_bloking:0\nlocal.test 1 0\n");
    const std::string text = article_text(news::msgid(1, 1),
                                          "From: a@b.example\r\nSubject: a subject long enough to make the "
                                          "HEAD reply longer than a hundred bytes\r\n",
                                          "body\r\n");
    write_article(server.group_dir("local.test"), 1, text);
    const std::string head = "221 1 " + news::msgid(1, 1) + "\r\nPath: " + HOST + "\r\n" +
                             text.substr(0, text.find("\r\n\r\n") + 2) + ".\r\n";
    const std::string log_path = server.dir() + "/sends.log";
    {
        const char* asan = getenv("ASAN_OPTIONS");
        ScopedEnv preload("LD_PRELOAD", ZOVO_SEND_SHIM);
        ScopedEnv log("ZOVO_SHIM_LOG", log_path);
        // The wrapper comes before the sanitizer runtime in a sanitizer build.
        ScopedEnv order("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        ASSERT_TRUE(server.start()) << server.console();
    }

    NntpClient first;
    ASSERT_TRUE(first.connect(server.port()));
    ASSERT_EQ(first.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(first.command("GROUP local.test"), "211 1 1 1 local.test\r\n");
    first.send("HEAD 1\r\n");
    EXPECT_EQ(first.read_bytes(head.size()), head);  // resent whole after the refusal

    std::string log = read_file(log_path);
    int refused_fd = -1;
    size_t at = log.find("refused fd=");
    ASSERT_NE(at, std::string::npos) << log;
    refused_fd = atoi(log.c_str() + at + 11);
    const size_t mark = log.size();

    NntpClient second;
    ASSERT_TRUE(second.connect(server.port()));
    ASSERT_EQ(second.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(second.command("GROUP local.test"), "211 1 1 1 local.test\r\n");
    second.send("HEAD 1\r\n");
    EXPECT_EQ(second.read_bytes(head.size()), head);
    EXPECT_EQ(first.command("STAT 1").substr(0, 4), "223 ");

    int first_sends = 0, second_sends = 0;
    for (const SendLine& s : sends_after(read_file(log_path), mark)) {
        if (s.fd == refused_fd) {
            ++first_sends;
            EXPECT_EQ(s.nonblocking, 0) << "the connection that fell back stays blocking";
        } else {
            ++second_sends;
            EXPECT_EQ(s.nonblocking, 1) << "the next connection is non-blocking as configured";
            EXPECT_EQ(s.nodelay, 1) << "and keeps TCP_NODELAY";
        }
    }
    EXPECT_GE(first_sends, 1);
    EXPECT_GE(second_sends, 3);  // greeting, GROUP, HEAD
}

}  // namespace
