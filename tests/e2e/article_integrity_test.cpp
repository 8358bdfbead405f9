// Long articles whose files are damaged, cut or replaced while the server
// runs, on each way a long text is sent (buffered reads, overlapped reads, or
// read whole and sent in one piece). Whatever the file holds, a client gets the whole
// article as stored, or an error line (when the damage shows before anything
// of the reply has left), or a closed connection without a terminator: never
// a reply that ends early and looks whole, and never stray text taken for
// the replies to its next commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

using news::HOST;
using news::msgid;

constexpr int BIG_ID = 0x2;
constexpr int LONG = 1;        // 6,000 text bytes: several 1,024-byte blocks
constexpr int HUGE = 2;        // 12 MB: more than the socket buffers of a client that stops reading
constexpr int AT_LIMIT = 3;    // 1 MB of text: the longest that is read whole
constexpr int PAST_LIMIT = 4;  // one byte more: sent in blocks
constexpr size_t WHOLE_LIMIT = 1024 * 1024;

// A text of about size bytes with distinct body lines.
std::string text_of(int number, size_t size) {
    std::string body;
    for (int i = 0; body.size() + 80 < size; ++i) {
        char line[96];
        snprintf(line, sizeof line, "%07d the quick brown fox jumps over the lazy dog, line by line %09d\r\n",
                 i, i * 7919);
        body += line;
    }
    return article_text(msgid(BIG_ID, number), "Subject: s\r\nFrom: a@b.example\r\nDate: d\r\n", body);
}

// A text of exactly size bytes: text_of's, with one line more to fill it up.
std::string text_of_exactly(int number, size_t size) {
    std::string text = text_of(number, size - 300);
    return text + std::string(size - text.size() - 2, 'y') + "\r\n";
}

std::string status_of(const std::string& command, int number) {
    const std::string id = msgid(BIG_ID, number);
    if (command == "ARTICLE")
        return "220 " + std::to_string(number) + " " + id + " article\r\nPath: " + HOST + "\r\n";
    return "222 " + std::to_string(number) + " " + id + "\r\n";
}

std::string reply_of(const std::string& command, int number, const std::string& text) {
    const std::string sent = command == "ARTICLE" ? text : text.substr(text.find("\r\n\r\n") + 4);
    return status_of(command, number) + sent + "\r\n.\r\n";
}

// Rewrites length bytes at offset of the file in place (same file, same size).
void overwrite(const std::string& path, long offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Where the client's reply left it.
enum class Outcome { whole, refused, cut };

const char* name_of(Outcome o) {
    return o == Outcome::whole ? "whole" : o == Outcome::refused ? "refused" : "cut";
}

enum class Path { buffered, overlapped, direct };

class ArticleIntegrity : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        // Buffered reads are used when the trace level shows each send step
        // (3); at 0 long texts up to 1 MB are read whole.
        const bool direct = GetParam() == Path::direct;
        server_.write_settings(
            std::string("hostname:") + HOST + "\nout_buff_size:1024\nshow_debug:" + (direct ? "0" : "3") +
            "\noverlap_io:" + (GetParam() == Path::overlapped ? "1" : "0") + "\nbig 2 0\n");
        long_text_ = text_of(LONG, 6000);
        write_article(server_.group_dir("big"), LONG, long_text_);
        write_article(server_.group_dir("big"), HUGE, text_of(HUGE, 12 * 1024 * 1024));
        for (int n : {AT_LIMIT, PAST_LIMIT}) {
            limit_texts_[n] = text_of_exactly(n, WHOLE_LIMIT + (n == PAST_LIMIT));
            write_article(server_.group_dir("big"), n, limit_texts_[n]);
        }
        ASSERT_TRUE(server_.start()) << server_.console();
    }

    std::string file(int number) const { return server_.group_dir("big") + "/" + std::to_string(number); }

    void connect(NntpClient& c) {
        ASSERT_TRUE(c.connect(server_.port()));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        ASSERT_EQ(c.command("GROUP big"), "211 4 1 4 big\r\n");
    }

    // Sends command and sorts what comes back: the whole expected reply, the
    // error line (the connection then still answers), or a closed
    // connection. Anything else fails the test, and so does a cut reply that
    // holds a terminator.
    Outcome outcome(NntpClient& c, const std::string& command, const std::string& whole) {
        c.send(command + "\r\n");
        std::string got = c.read_line(10000);
        if (got == "423 Bad article number.\r\n") {
            EXPECT_EQ(c.command("DATE").substr(0, 4), "111 ");  // nothing stray follows
            return Outcome::refused;
        }
        if (got.size() < whole.size()) got += c.read_bytes(whole.size() - got.size(), 10000);
        if (got == whole) {
            EXPECT_EQ(c.command("DATE").substr(0, 4), "111 ");
            return Outcome::whole;
        }
        got += c.read_until_close(10000);
        EXPECT_TRUE(c.wait_closed(1000)) << "neither whole, refused nor cut";
        EXPECT_EQ(got.find("\r\n.\r\n"), std::string::npos) << "a cut reply with an end mark";
        EXPECT_LT(got.size(), whole.size() + 64);
        return Outcome::cut;
    }

    ZovoServer server_;
    std::string long_text_;
    std::map<int, std::string> limit_texts_;
};

// Damage to a file that keeps its size (and its head and header part, which
// are checked against the cached head before the status line): only reading
// the text shows it. Straight from the file the whole text is read before the
// status line, so the request is refused; block by block the damage shows
// after the first blocks have left, so the connection is cut. A file whose
// size changed is refused on every path.
TEST_P(ArticleIntegrity, damaged_cut_or_replaced_files_never_end_a_reply_early) {
    const std::string path = file(LONG);
    const std::string stored = read_file(path);
    // Line starts: one in the body's first line past 80 bytes, one past 3,000.
    const long body_at =
        40 + static_cast<long>(long_text_.find("\r\n", long_text_.find("\r\n\r\n") + 84) + 2);
    const long past_area = 40 + 3000 + static_cast<long>(long_text_.substr(3000).find("\r\n") + 2);
    const Outcome in_text = GetParam() == Path::direct ? Outcome::refused : Outcome::cut;
    struct Case {
        const char* name;
        std::function<void()> damage;
        Outcome article, body;
    } cases[] = {
        {"nothing changed", [] {}, Outcome::whole, Outcome::whole},
        {"a lone dot line past 2 KB", [&] { overwrite(path, past_area, ".\r\n"); }, in_text, in_text},
        // In ARTICLE's first block, which is checked before it leaves with
        // the status line; BODY's status line leaves before its first block
        // is read.
        {"a lone dot line in the first 2 KB of the body", [&] { overwrite(path, body_at, ".\r\n"); },
         Outcome::refused, in_text},
        {"a bare LF past 2 KB", [&] { overwrite(path, past_area + 5, "\n"); }, in_text, in_text},
        {"a bare CR past 2 KB", [&] { overwrite(path, past_area + 5, "\r"); }, in_text, in_text},
        {"a NUL past 2 KB", [&] { overwrite(path, past_area + 5, std::string(1, '\0')); }, in_text, in_text},
        {"no CR LF at the end", [&] { overwrite(path, static_cast<long>(stored.size()) - 2, "xx"); }, in_text,
         in_text},
        {"cut to 0 bytes", [&] { ASSERT_EQ(truncate(path.c_str(), 0), 0); }, Outcome::refused,
         Outcome::refused},
        {"cut in its text", [&] { ASSERT_EQ(truncate(path.c_str(), 4000), 0); }, Outcome::refused,
         Outcome::refused},
        {"replaced by 100 bytes", [&] { write_file(path, std::string(100, 'L')); }, Outcome::refused,
         Outcome::refused},
        {"replaced by another article's file",
         [&] { write_file(path, article_file_bytes(text_of(LONG, 7000))); }, Outcome::refused,
         Outcome::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NntpClient client;
        connect(client);
        // The head is cached from the sound file first.
        ASSERT_EQ(client.command("STAT 1").substr(0, 4), "223 ");
        c.damage();
        for (const char* command : {"ARTICLE", "BODY"}) {
            SCOPED_TRACE(command);
            NntpClient reader;
            connect(reader);
            Outcome want = std::string(command) == "ARTICLE" ? c.article : c.body;
            Outcome got = outcome(reader, std::string(command) + " 1", reply_of(command, LONG, long_text_));
            EXPECT_EQ(name_of(got), std::string(name_of(want)));
        }
        write_file(path, stored);
    }
    EXPECT_TRUE(server_.running());
}

// Around the length up to which a text is read whole before anything of it
// leaves: damage at the very end of a text at that length is still found
// before the status line; one byte longer, the text goes in blocks and the
// damage shows only after blocks have left. Sound, each goes out whole, and
// one session takes them in turn with a shorter text between, so the text
// buffer given back after a long text is taken again for the next.
TEST_P(ArticleIntegrity, damage_at_the_end_around_the_whole_read_limit) {
    const Outcome at_limit = GetParam() == Path::direct ? Outcome::refused : Outcome::cut;
    NntpClient c;
    connect(c);
    for (int round = 0; round < 2; ++round) {
        for (int n : {AT_LIMIT, LONG, PAST_LIMIT}) {
            const std::string& text = n == LONG ? long_text_ : limit_texts_[n];
            for (const char* command : {"ARTICLE", "BODY"}) {
                SCOPED_TRACE(std::string(command) + " " + std::to_string(n));
                EXPECT_EQ(
                    name_of(outcome(c, command + (" " + std::to_string(n)), reply_of(command, n, text))),
                    std::string("whole"));
            }
        }
    }
    ASSERT_EQ(text_of_exactly(AT_LIMIT, WHOLE_LIMIT).size(), WHOLE_LIMIT);
    for (int n : {AT_LIMIT, PAST_LIMIT}) {
        const std::string path = file(n);
        const std::string stored = read_file(path);
        overwrite(path, static_cast<long>(stored.size()) - 2, "xx");
        for (const char* command : {"ARTICLE", "BODY"}) {
            SCOPED_TRACE(std::string(command) + " " + std::to_string(n));
            NntpClient reader;
            connect(reader);
            Outcome got =
                outcome(reader, command + (" " + std::to_string(n)), reply_of(command, n, limit_texts_[n]));
            EXPECT_EQ(name_of(got), std::string(name_of(n == AT_LIMIT ? at_limit : Outcome::cut)));
        }
        write_file(path, stored);
    }
    EXPECT_TRUE(server_.running());
}

// A file cut while its text is being sent, to a client that has stopped
// reading: the connection is cut and the client never sees a terminator.
TEST_P(ArticleIntegrity, file_cut_during_the_send_cuts_the_connection) {
    const std::string path = file(HUGE);
    const std::string text = text_of(HUGE, 12 * 1024 * 1024);
    const std::string whole = reply_of("ARTICLE", HUGE, text);
    NntpClient c;
    connect(c);
    // A small receive buffer keeps most of the text in the server's hands.
    int small = 64 * 1024;
    ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    c.send("ARTICLE 2\r\n");
    ASSERT_EQ(c.read_line(), "220 2 " + msgid(BIG_ID, HUGE) + " article\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(truncate(path.c_str(), 9 * 1024 * 1024 + 123), 0);
    std::string got = c.read_until_close(20000);
    EXPECT_TRUE(c.wait_closed(1000)) << "still open after " << got.size() << " bytes";
    EXPECT_EQ(got.find("\r\n.\r\n"), std::string::npos);
    EXPECT_LT(got.size(), whole.size());
    EXPECT_TRUE(server_.running());
}

INSTANTIATE_TEST_SUITE_P(Paths, ArticleIntegrity,
                         ::testing::Values(Path::buffered, Path::overlapped, Path::direct),
                         [](const ::testing::TestParamInfo<Path>& info) {
    switch (info.param) {
    case Path::buffered: return "buffered";
    case Path::overlapped: return "overlapped";
    case Path::direct: return "direct";
    }
    return "unknown";
});

}  // namespace
