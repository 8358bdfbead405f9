// Connection output: buffering, sends the socket takes in parts, the
// fallback to blocking sockets, the trace of replies, and the single clean-up
// of disconnect.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/state.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "tests/unit/session_pair.h"

namespace {

class Output : public ::testing::Test {
protected:
    void SetUp() override { use_connection_defaults(); }
    void TearDown() override { use_connection_defaults(); }
};

// Replaces the pair's sockets with a loopback TCP connection whose buffers are
// small, so that large blocks can only be taken in parts.
void use_small_tcp_connection(SessionPair& pair) {
    close(pair.s.socket);
    close(pair.peer);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, (sockaddr*)&address, &length);
    int small = 4096;
    pair.peer = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(connect(pair.peer, (sockaddr*)&address, sizeof address), 0);
    pair.use_socket(accept(listener, nullptr, nullptr));
    ASSERT_GE(pair.s.socket, 0);
    setsockopt(pair.s.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    close(listener);
}

void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
bool is_non_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Reads until want bytes arrived or the peer closed, slowly at first so the
// sender meets a full socket.
std::thread slow_reader(int fd, size_t want, std::string* got) {
    return std::thread([fd, want, got] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[3000];
        while (got->size() < want) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got->append(buf, (size_t)n);
        }
    });
}

std::string pattern_block(size_t size) {
    std::string block(size, '\0');
    for (size_t i = 0; i < size; ++i) block[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return block;
}

// Standard output, redirected into a temporary file while the object lives.
class CapturedStdout {
public:
    CapturedStdout() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    std::string finish() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::string text;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
        fclose(file_);
        return text;
    }

private:
    FILE* file_;
    int saved_;
};

// The trace lines of a capture with their "[%3d:%8d] " prefix cut off.
std::vector<std::string> trace_bodies(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("]\x20", start);
        size_t stop = text.find(">\n", end);
        if (end == std::string::npos || stop == std::string::npos) break;
        lines.push_back(text.substr(end + 2, stop + 1 - (end + 2)));
        start = stop + 2;
    }
    return lines;
}

TEST_F(Output, appending_past_the_buffer_sends_exactly_one_full_block) {
    SessionPair pair;
    std::string bytes = pattern_block(5000);
    append_output(&pair.s, bytes.data(), bytes.size());
    EXPECT_EQ(pair.client_receives(), bytes.substr(0, 2920));
    EXPECT_EQ(pair.s.out_len, 2080);
    EXPECT_EQ(std::string(pair.s.out_buf, 2080), bytes.substr(2920));
}

TEST_F(Output, a_buffer_filled_exactly_waits_for_the_next_append) {
    SessionPair pair;
    std::string head = pattern_block(1000);
    std::string fill(1920, 'f');
    append_output(&pair.s, head.data(), head.size());
    append_output(&pair.s, fill.data(), fill.size());
    EXPECT_EQ(pair.s.out_len, 2920);
    EXPECT_EQ(pair.client_receives(50), "");
    append_output(&pair.s, "!", 1);
    EXPECT_EQ(pair.client_receives(), head + fill);
    EXPECT_EQ(pair.s.out_len, 1);
}

TEST_F(Output, formatted_text_longer_than_the_scratch_area_is_sent_whole) {
    SessionPair pair;
    std::string body = pattern_block(3000);
    int length = print_output(&pair.s, "224 %s\r\n", body.c_str());
    EXPECT_EQ(length, 3006);
    flush_output(&pair.s);
    EXPECT_EQ(pair.client_receives(), "224 " + body + "\r\n");
}

TEST_F(Output, a_block_the_socket_takes_in_parts_arrives_whole) {
    struct Modes {
        int bloking, nagle;
    };
    // Non-blocking sockets run with the settings at 0; a socket accepted before
    // another session switched them back to 1 is non-blocking all the same.
    for (Modes modes : {Modes{0, 0}, Modes{1, 1}}) {
        SCOPED_TRACE(modes.bloking);
        settings.sock_bloking = modes.bloking;
        settings.sock_nagle = modes.nagle;
        SessionPair pair;
        use_small_tcp_connection(pair);
        set_non_blocking(pair.s.socket);
        std::string block = pattern_block(2 * 1024 * 1024);
        std::string got;
        std::thread reader = slow_reader(pair.peer, block.size(), &got);
        EXPECT_NO_THROW(send_block(&pair.s, block.data(), block.size()));
        reader.join();
        EXPECT_TRUE(got == block) << "received " << got.size() << " bytes";
        EXPECT_EQ(settings.sock_bloking.load(), modes.bloking);
        EXPECT_TRUE(is_non_blocking(pair.s.socket));
    }
}

// The send time-out counts over the whole block: a peer that takes a little
// now and then (as a stalled client's growing kernel buffer does) cannot keep
// a block that will not leave in time alive by letting each send move a bit.
TEST_F(Output, a_block_that_does_not_leave_within_the_send_time_out_ends_the_session) {
    struct Case {
        const char* name;
        bool blocking;
    } cases[] = {{"blocking socket", true}, {"non-blocking socket with the wait", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.wtimeout = 2;
        settings.sock_bloking = c.blocking ? 1 : 0;
        settings.sock_nagle = c.blocking ? 1 : 0;
        SessionPair pair;
        use_small_tcp_connection(pair);
        net_set_send_timeout(pair.s.socket, settings.wtimeout);
        if (!c.blocking) set_non_blocking(pair.s.socket);

        // 2 KB every 50 ms: the 512 KB block would need about 13 s.
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            char buf[2048];
            while (!stop) {
                if (read(pair.peer, buf, sizeof buf) <= 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::string block = pattern_block(512 * 1024);
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(send_block(&pair.s, block.data(), block.size()), SessionEnd);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, 1.5);
        EXPECT_LE(took, 4.0);
        stop = true;
        shutdown(pair.peer, SHUT_RDWR);
        trickle.join();
    }
}

TEST_F(Output, a_socket_that_can_take_nothing_turns_blocking_alone) {
    settings.sock_select = 0;
    settings.sock_bloking = 0;
    settings.sock_nagle = 0;
    SessionPair pair;
    use_small_tcp_connection(pair);
    set_non_blocking(pair.s.socket);
    std::string filler;
    const std::string chunk(1024, '.');
    while (write(pair.s.socket, chunk.data(), chunk.size()) > 0) filler += chunk;

    std::string block = pattern_block(512 * 1024);
    std::string got;
    std::thread reader = slow_reader(pair.peer, filler.size() + block.size(), &got);
    EXPECT_NO_THROW(send_block(&pair.s, block.data(), block.size()));
    reader.join();
    EXPECT_TRUE(got == filler + block) << "received " << got.size() << " bytes";
    // This socket went on in blocking mode; the modes the next connection
    // gets are still the configured ones.
    EXPECT_FALSE(is_non_blocking(pair.s.socket));
    EXPECT_EQ(settings.sock_bloking.load(), 0);
    EXPECT_EQ(settings.sock_nagle.load(), 0);
}

TEST_F(Output, a_failed_send_ends_the_session_without_ending_a_command) {
    SessionPair pair;
    close(pair.peer);
    pair.peer = -1;
    int before = busy_count;
    print_output(&pair.s, "211 1 1 1 a\r\n");
    EXPECT_THROW(flush_output(&pair.s), SessionEnd);
    EXPECT_EQ(pair.s.socket, -1);
    EXPECT_EQ(busy_count.load(), before);
}

TEST_F(Output, disconnect_cleans_up_once_and_ends_a_running_command) {
    SessionPair pair;
    int before = busy_count;
    command_begin();
    pair.s.busy = 1;
    int old_socket = pair.s.socket;

    EXPECT_THROW(disconnect(&pair.s), SessionEnd);
    EXPECT_EQ(busy_count.load(), before);
    EXPECT_EQ(pair.s.socket, -1);
    EXPECT_TRUE(pair.client_sees_close());

    // A second call only unwinds again: no second command_end, no second close.
    int reused = dup2(pair.peer, old_socket);  // the closed socket's number, in use again
    EXPECT_THROW(disconnect(&pair.s), SessionEnd);
    EXPECT_EQ(busy_count.load(), before);
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
}

TEST_F(Output, numbered_replies_flush_and_unknown_numbers_only_flush) {
    SessionPair pair;
    print_output(&pair.s, "pending ");
    send_reply(&pair.s, REPLY_WHAT);
    EXPECT_EQ(pair.client_receives(), "pending 500 What?\r\n");
    for (Reply outside : {Reply{0}, REPLY_END, Reply{-1}}) {
        print_output(&pair.s, "x");
        send_reply(&pair.s, outside);
        EXPECT_EQ(pair.client_receives(), "x");
        EXPECT_EQ(pair.s.out_len, 0);
    }
}

TEST_F(Output, replies_are_traced_by_level) {
    struct TraceCase {
        int level;
        std::vector<std::string> lines;
    };
    const TraceCase cases[] = {
        {0, {}},
        {1, {"out <220 5 <x> article\r\nPath: host>", "out <a>", "out <b\r\n>"}},
        {10, {"out <220 5 <x> article\r\nPath: host\r\na\r\nb\r\n\r\n>"}},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.level);
        SessionPair pair;
        settings.show_debug = c.level;
        settings.sock_select = 0;  // keeps the step traces of level 3 and up away
        CapturedStdout capture;
        print_output(&pair.s, "220 %d <x> article\r\nPath: %s\r\n", 5, "host");
        print_output(&pair.s, "a\r\n");
        print_output(&pair.s, "b\r\n\r\n");  // only one line end is cut from the trace
        flush_output(&pair.s);
        std::string text = capture.finish();
        settings.show_debug = 0;
        EXPECT_EQ(trace_bodies(text), c.lines) << text;
        if (c.level) {
            EXPECT_EQ(text.substr(0, 5), "[ 42:");
        }
    }
}

}  // namespace
