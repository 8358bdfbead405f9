// A client that asks for a long article and then stops reading must not hold
// its session thread for ever: the send time-out ends the session even when
// a blocking send is stuck half-way through a large block. Each case runs in
// clear, on the TLS port and after STARTTLS.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SlowClient : public ::testing::TestWithParam<Transport> {};

TEST_P(SlowClient, StuckBlockingSendEndsAfterTheSendTimeOut) {
    ZovoServer server;
    serve_over(server, GetParam());
    // A send block far larger than the socket's buffer: a blocking send of it
    // can only finish while the client reads.
    server.write_settings(
        "hostname:news.test\nshow_debug:1\nwtimeout:30\nout_buff_size:262144\nsock_sndbuf:8192\n"
        "local.big 1 0\n");
    std::string body;
    while (body.size() < 4 * 1024 * 1024) body += std::string(98, 'x') + "\r\n";
    write_article(server.group_dir("local.big"), 1,
                  article_text(server_message_id(1, 1, "news.test"),
                               "From: a@b\r\nSubject: big\r\nNewsgroups: local.big\r\n", body));
    ASSERT_TRUE(server.start()) << server.console();

    NntpClient stalled;
    ASSERT_TRUE(stalled.connect(GetParam(), server));
    int small = 4096;
    setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(stalled.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(stalled.command("GROUP local.big"), "211 1 1 1 local.big\r\n");
    stalled.send("ARTICLE 1\r\n");  // and never read the reply

    // Other clients are served meanwhile.
    NntpClient other;
    ASSERT_TRUE(other.connect(GetParam(), server));
    EXPECT_EQ(other.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(other.command("STAT 1"), "412 Not in a newsgroup.\r\n");
    EXPECT_EQ(other.command("QUIT"), "205 good by\r\n");
    ASSERT_TRUE(other.wait_closed());

    // Only the stalled session can end abnormally from here on. Two waits of
    // wtimeout at most: the stuck send, then the writability wait.
    const std::string marker = "] *** disconeect***\n";
    const size_t before = count_of(server.console(), marker);
    bool ended = false;
    for (int i = 0; i < 750 && !ended; ++i) {
        ended = count_of(server.console(), marker) > before;
        if (!ended) usleep(100 * 1000);
    }
    EXPECT_TRUE(ended) << server.console();
    EXPECT_TRUE(server.running());
}

// With the system's own growing socket buffers, a reader that stops reading
// a long article is cut within one send time-out (each block must leave
// within wtimeout, and the kernel queues little unsent data, so its growing
// buffer cannot keep restarting the clock), while a reader that takes the
// same article slowly but steadily is served on.
TEST_P(SlowClient, StalledReaderIsCutAfterOneSendTimeOutAndASteadyOneIsNot) {
    constexpr int WTIMEOUT_S = 30;
    ZovoServer server;
    serve_over(server, GetParam());
    server.write_settings("hostname:news.test\nshow_debug:1\nwtimeout:" + std::to_string(WTIMEOUT_S) +
                          "\nlocal.big 1 0\n");
    std::string body;
    while (body.size() < 12 * 1024 * 1024) body += std::string(98, 'x') + "\r\n";
    write_article(server.group_dir("local.big"), 1,
                  article_text(server_message_id(1, 1, "news.test"),
                               "From: a@b\r\nSubject: big\r\nNewsgroups: local.big\r\n", body));
    ASSERT_TRUE(server.start()) << server.console();

    NntpClient steady;
    ASSERT_TRUE(steady.connect(GetParam(), server));
    ASSERT_EQ(steady.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(steady.command("GROUP local.big"), "211 1 1 1 local.big\r\n");
    NntpClient stalled;
    ASSERT_TRUE(stalled.connect(GetParam(), server));
    ASSERT_EQ(stalled.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(stalled.command("GROUP local.big"), "211 1 1 1 local.big\r\n");

    // 20 KB a second: the article would take ten minutes.
    std::atomic<bool> stop{false};
    std::atomic<size_t> steady_received{0};
    steady.send("ARTICLE 1\r\n");
    std::thread reader([&] {
        while (!stop) {
            std::string got = steady.read_bytes(2048, 3000);
            steady_received += got.size();
            if (got.size() < 2048) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const std::string marker = "] *** disconeect***\n";
    const size_t before = count_of(server.console(), marker);
    const auto asked = std::chrono::steady_clock::now();
    stalled.send("ARTICLE 1\r\n");  // and never read the reply
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - asked < std::chrono::seconds(WTIMEOUT_S + 15)) {
        ended = count_of(server.console(), marker) > before;
        if (!ended) usleep(100 * 1000);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(ended) << server.console();
    EXPECT_LE(took, WTIMEOUT_S + 5.0) << server.console();
    EXPECT_GE(took, WTIMEOUT_S - 1.0) << server.console();

    // Only the stalled reader was cut; the steady one is still being served.
    EXPECT_EQ(count_of(server.console(), marker), before + 1) << server.console();
    const size_t so_far = steady_received;
    usleep(1500 * 1000);
    stop = true;
    reader.join();
    EXPECT_GT(steady_received.load(), so_far);
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Transports, SlowClient,
                         ::testing::Values(Transport::clear, Transport::tls, Transport::starttls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
    return transport_name(info.param);
});

}  // namespace
