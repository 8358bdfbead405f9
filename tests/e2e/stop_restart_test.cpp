// A stop or restart is carried out within stop_timeout whatever the clients
// do: a command still running then is cut, a post cut before its 240 leaves
// no article, and connections that arrive meanwhile wait in the queue and are
// greeted once a restart is done.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int STOP_TIMEOUT_S = 2;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client that takes the long article 1 a kilobyte at a time, ten times a
// second, until the connection ends or it is told to stop: far too slow to
// finish within the test, steady enough never to meet the send time-out.
class SlowReader {
public:
    void start(ZovoServer& server) {
        ASSERT_TRUE(client_.connect(server.port()));
        int small = 4096;
        setsockopt(client_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(client_.read_line().substr(0, 4), "200 ");
        ASSERT_EQ(client_.command("GROUP local.test").substr(0, 4), "211 ");
        client_.send("ARTICLE 1\r\n");
        thread_ = std::thread([this] {
            while (!done_) {
                std::string got = client_.read_bytes(1024, 2000);
                received_ += got.size();
                if (got.size() < 1024) {  // closed, or a stall that finish() tells apart
                    closed_ = client_.wait_closed(0);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // Stops the slow reading, then takes at full speed what the kernel still
    // holds for this end (up to the window it advertised before its buffer
    // shrank, seconds of the slow pace); true when the server closed the
    // connection before the article's end.
    bool finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (!closed_) {
            received_ += client_.read_until_close(5000).size();
            closed_ = client_.wait_closed(0) && received_ < article_size_;
        }
        return closed_;
    }
    void expect_size(size_t bytes) { article_size_ = bytes; }
    size_t received() const { return received_; }
    ~SlowReader() { finish(); }

private:
    NntpClient client_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<bool> closed_{false};
    std::atomic<size_t> received_{0};
    size_t article_size_ = 0;
};

enum class Busy { stalled_post, slow_reader };

struct Case {
    const char* name;
    int signal;
    Busy busy;
};

TEST(StopAndRestart, AreCarriedOutWithinTheBoundWhateverTheClientsDo) {
    const Case cases[] = {
        {"SIGTERM, stalled post", SIGTERM, Busy::stalled_post},
        {"SIGTERM, slow reader", SIGTERM, Busy::slow_reader},
        {"SIGHUP, stalled post", SIGHUP, Busy::stalled_post},
        {"SIGHUP, slow reader", SIGHUP, Busy::slow_reader},
    };
    std::string long_body;
    while (long_body.size() < 4 * 1024 * 1024) long_body += std::string(78, 'x') + "\r\n";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        write_article(server.group_dir("local.test"), 1,
                      article_text(msgid(TEST_ID, 1), "Subject: long\r\nFrom: a@b\r\n", long_body));
        server.write_settings(base_settings("stop_timeout:" + std::to_string(STOP_TIMEOUT_S) + "\n"));
        ASSERT_TRUE(server.start()) << server.console();

        // The busy client: a post whose text stops coming after more than the
        // part held in memory (so its file is already being written), or a
        // reader taking the long article slowly.
        NntpClient poster;
        SlowReader reader;
        if (c.busy == Busy::stalled_post) {
            ASSERT_TRUE(poster.connect(server.port()));
            ASSERT_EQ(poster.read_line().substr(0, 4), "200 ");
            ASSERT_EQ(poster.command("POST").substr(0, 4), "340 ");
            std::string part = "From: a@b\r\nSubject: stalled\r\nNewsgroups: local.test\r\n\r\n";
            for (int i = 0; i < 100; ++i) part += std::string(70, 'y') + "\r\n";
            poster.send(part);
        } else {
            reader.expect_size(long_body.size());
            reader.start(server);
        }
        usleep(300 * 1000);  // the command is under way

        const Clock::time_point signalled = Clock::now();
        ASSERT_EQ(::kill(server.pid(), c.signal), 0);
        usleep(500 * 1000);
        // Connects while the server waits for the busy command.
        NntpClient queued;
        EXPECT_TRUE(queued.connect(server.port()));

        if (c.signal == SIGTERM) {
            EXPECT_EQ(server.wait_exit((STOP_TIMEOUT_S + 4) * 1000), 0) << server.console();
            // The running command had its time before it was cut.
            EXPECT_GE(seconds_since(signalled), STOP_TIMEOUT_S - 0.5);
            EXPECT_TRUE(queued.wait_closed(2000));
        } else {
            EXPECT_EQ(queued.read_line((STOP_TIMEOUT_S + 4) * 1000).substr(0, 4), "200 ") << server.console();
            EXPECT_GE(seconds_since(signalled), STOP_TIMEOUT_S - 0.5);
            // One article: the cut post counts for nothing (its number may stay taken).
            EXPECT_EQ(queued.command("GROUP local.test").substr(0, 6), "211 1 ");
            NntpClient after;
            ASSERT_TRUE(after.connect(server.port()));
            EXPECT_EQ(after.read_line().substr(0, 4), "200 ");
            EXPECT_EQ(after.command("QUIT"), "205 good by\r\n");
            EXPECT_TRUE(server.running());
        }

        // The busy client was cut: no 240 for the post, and nothing of it stored.
        if (c.busy == Busy::stalled_post) {
            std::string extra;
            EXPECT_TRUE(poster.wait_closed(2000, &extra));
            EXPECT_EQ(extra, "");
            EXPECT_FALSE(path_exists(article_path(server, "local.test", 2)));
        } else {
            EXPECT_TRUE(reader.finish());
            EXPECT_GT(reader.received(), 0u);
        }
    }
}

}  // namespace
