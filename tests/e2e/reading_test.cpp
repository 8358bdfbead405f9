// Reading and navigation through the real server: GROUP, LISTGROUP, NEXT,
// LAST, ARTICLE, HEAD, BODY and STAT, byte for byte on the wire.
//
// The send buffer is set to 1024 bytes so that long articles cross several
// blocks; with show_debug above 9 the server traces every block it sends
// ("out <bytes>"), which lets the tests check how the text was cut into sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

constexpr size_t BLOCK = 1024;
using news::HOST;
using news::msgid;

// Groups of the test spool: index order is the zovo.rc order.
constexpr int MISC_ID = 0x1;    // articles 3, 4, 6, 9 (5, 7, 8 missing)
constexpr int BIG_ID = 0xAB;    // long and short articles from number 26 (0x1A)
constexpr int SECRET_ID = 0x3;  // readable only from 10.0.0.*
constexpr int EMPTY_ID = 0x4;

// A text of exactly size bytes: the Message-ID line, three headers, the empty
// line, and body lines that differ from each other (so a block sent twice or
// skipped shows), including one dot-stuffed line that must pass untouched.
std::string sized_text(int group_id, int number, size_t size) {
    const std::string headers =
        "Subject: test " + std::to_string(number) + "\r\nFrom: a@b.example\r\nDate: 1 Jan 2024\r\n";
    std::string body = "..starts with a dot\r\n";
    const std::string base = article_text(msgid(group_id, number), headers, "");
    const size_t want = size - base.size();
    for (int i = 0;; ++i) {
        char line[80];
        snprintf(line, sizeof line, "%06d abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ %09d\r\n", i,
                 i * 7919);
        if (body.size() + strlen(line) > want) break;
        body += line;
    }
    size_t rest = want - body.size();  // shorter than one line
    if (rest == 1)
        body.insert(body.size() - 2, "x");
    else if (rest >= 2)
        body += std::string(rest - 2, static_cast<char>('a' + number % 26)) + "\r\n";
    std::string text = article_text(msgid(group_id, number), headers, body);
    EXPECT_EQ(text.size(), size);
    return text;
}

size_t body_offset(const std::string& text) { return text.find("\r\n\r\n") + 4; }

std::string article_status(int group_id, int number) {
    return "220 " + std::to_string(number) + " " + msgid(group_id, number) + " article\r\nPath: " + HOST +
           "\r\n";
}

std::string article_reply(int group_id, int number, const std::string& text) {
    return article_status(group_id, number) + text + "\r\n.\r\n";
}

std::string head_reply(int group_id, int number, const std::string& text) {
    return "221 " + std::to_string(number) + " " + msgid(group_id, number) + "\r\nPath: " + HOST + "\r\n" +
           text.substr(0, body_offset(text) - 2) + ".\r\n";
}

std::string body_reply(int group_id, int number, const std::string& text) {
    return "222 " + std::to_string(number) + " " + msgid(group_id, number) + "\r\n" +
           text.substr(body_offset(text)) + "\r\n.\r\n";
}

std::string stat_reply(int group_id, int number) {
    return "223 " + std::to_string(number) + " " + msgid(group_id, number) +
           " Article retrieved; request text separately.\r\n";
}

// The blocks the server traced as sent ("] out <bytes>\n"), from console
// offset `from` on. Test texts never hold ">\n", so it ends a block.
std::vector<std::string> sent_blocks(const std::string& console, size_t from) {
    std::vector<std::string> blocks;
    const std::string tag = "] out <";
    size_t pos = from;
    while ((pos = console.find(tag, pos)) != std::string::npos) {
        size_t start = pos + tag.size();
        size_t end = start;
        for (;;) {
            end = console.find(">\n", end);
            if (end == std::string::npos) return blocks;
            if (end + 2 == console.size() || console[end + 2] == '[') break;
            ++end;
        }
        blocks.push_back(console.substr(start, end - start));
        pos = end + 2;
    }
    return blocks;
}

std::vector<size_t> sizes_of(const std::vector<std::string>& blocks) {
    std::vector<size_t> sizes;
    for (const auto& b : blocks) sizes.push_back(b.size());
    return sizes;
}

// How a streamed ARTICLE is cut: full blocks, then the rest with the
// terminator behind it when the five bytes fit, else the rest and the
// terminator as two sends.
std::vector<size_t> expected_article_blocks(size_t reply_data) {
    std::vector<size_t> sizes;
    while (reply_data >= BLOCK) {
        sizes.push_back(BLOCK);
        reply_data -= BLOCK;
    }
    if (reply_data + 5 <= BLOCK) {
        sizes.push_back(reply_data + 5);
    } else {
        sizes.push_back(reply_data);
        sizes.push_back(5);
    }
    return sizes;
}

// Cache locks held server-wide, from the greeting that show_cache adds
// (" [first second hits fails locks].").
int locks_in_greeting(const std::string& greeting) {
    size_t open = greeting.rfind('[');
    int first, second, hits, fails, locks;
    if (open == std::string::npos ||
        sscanf(greeting.c_str() + open, "[%d %d %d %d %d]", &first, &second, &hits, &fails, &locks) != 5)
        return -1;
    return locks;
}

struct Sized {
    const char* name;
    int number;
    size_t size;  // text bytes
};

// Text sizes around the record limit (2048) and the block edges. The status
// line of article n in group BIG is the same length for every n below 100.
std::vector<Sized> article_sizes() {
    const size_t h = article_status(BIG_ID, 26).size();
    return {
        {"fits_record", 26, 300},
        {"fills_record_exactly", 27, 2048},
        {"one_byte_past_record", 28, 2049},
        {"last_block_exactly_full", 29, 3 * BLOCK - h},
        {"terminator_just_fits", 30, 3 * BLOCK - h - 5},
        {"terminator_needs_own_send", 31, 3 * BLOCK - h - 3},
        {"one_byte_short_of_full", 32, 4 * BLOCK - h - 1},
    };
}

// How long texts are read and sent: block by block with buffered or with
// overlapped reads (traced block by block at level 10), or read whole and
// sent in one piece, which the server does when no trace level shows the
// blocks.
enum class Streaming { buffered, overlapped, direct };

// Each way of streaming runs over each transport: in clear, on the TLS port,
// and after STARTTLS.
class Reading : public ::testing::TestWithParam<std::tuple<Streaming, Transport>> {
protected:
    Streaming streaming() const { return std::get<0>(GetParam()); }
    Transport transport() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        const bool direct = streaming() == Streaming::direct;
        serve_over(server_, transport());
        server_.write_settings(
            std::string("hostname:") + HOST + "\nout_buff_size:1024\nshow_debug:" + (direct ? "0" : "10") +
            "\nshow_cache:1\noverlap_io:" + (streaming() == Streaming::overlapped ? "1" : "0") +
            "\nmisc 1 0\nbig 171 0\nsecret 3 0 10.0.0.*\nempty 4 0\n");
        for (int n : {3, 4, 6, 9})
            write_article(server_.group_dir("misc"), n, sized_text(MISC_ID, n, 200 + n));
        for (const Sized& a : article_sizes())
            write_article(server_.group_dir("big"), a.number, sized_text(BIG_ID, a.number, a.size));
        write_article(server_.group_dir("secret"), 1, sized_text(SECRET_ID, 1, 250));
        ASSERT_TRUE(server_.start());
    }

    // A fresh connection, greeting read; returns the greeting.
    std::string connect(NntpClient& c) {
        EXPECT_TRUE(c.connect(transport(), server_));
        return c.read_line();
    }

    // Sends a command and reads exactly the bytes expected of it, plus a
    // probe that shows nothing more was sent.
    std::string exchange(NntpClient& c, const std::string& line, size_t expected_size) {
        c.send(line + "\r\n");
        return c.read_bytes(expected_size);
    }

    int locks_now() {
        NntpClient probe;
        return locks_in_greeting(connect(probe));
    }

    ZovoServer server_;
};

TEST_P(Reading, every_command_sends_the_stored_text_byte_for_byte_at_every_size) {
    NntpClient c;
    connect(c);
    ASSERT_EQ(c.command("GROUP big"), "211 7 26 32 big\r\n");
    for (const Sized& a : article_sizes()) {
        SCOPED_TRACE(a.name);
        const std::string text = sized_text(BIG_ID, a.number, a.size);
        const std::string num = std::to_string(a.number);
        std::string want = article_reply(BIG_ID, a.number, text);
        EXPECT_EQ(exchange(c, "ARTICLE " + num, want.size()), want);
        want = head_reply(BIG_ID, a.number, text);
        EXPECT_EQ(exchange(c, "HEAD " + num, want.size()), want);
        want = body_reply(BIG_ID, a.number, text);
        EXPECT_EQ(exchange(c, "BODY " + num, want.size()), want);
        EXPECT_EQ(c.command("STAT " + num), stat_reply(BIG_ID, a.number));
    }
    // Nothing stray was sent: the next reply comes straight after.
    EXPECT_EQ(c.command("STAT"), stat_reply(BIG_ID, 32));
    EXPECT_EQ(locks_now(), 0);
}

TEST_P(Reading, long_article_is_cut_into_full_blocks_and_the_terminator_rule_holds) {
    if (streaming() == Streaming::direct) GTEST_SKIP() << "the block traces exist at level 10 only";
    NntpClient c;
    const std::string greeting = connect(c);
    // The harness's probe of the port is a connection of its own, greeted
    // by a thread that may trace its greeting after the mark below; a
    // greeting is never part of an article's reply.
    const std::string greeting_start = greeting.substr(0, greeting.find('['));
    ASSERT_FALSE(greeting_start.empty());
    ASSERT_EQ(c.command("GROUP big"), "211 7 26 32 big\r\n");
    // The console is read from a pipe and may lag behind the socket: the
    // mark is taken once the traces of the replies so far have arrived.
    ASSERT_TRUE(server_.wait_console("] out <211 7 26 32 big\r\n>\n"));
    for (const Sized& a : article_sizes()) {
        if (a.size <= 2048) continue;  // sent from memory through the output buffer
        SCOPED_TRACE(a.name);
        const std::string want = article_reply(BIG_ID, a.number, sized_text(BIG_ID, a.number, a.size));
        size_t mark = server_.console().size();
        ASSERT_EQ(exchange(c, "ARTICLE " + std::to_string(a.number), want.size()), want);

        // Every block is traced before it is sent; the traces are awaited
        // until they add up to the reply (or the wait runs out).
        std::vector<std::string> blocks;
        std::string joined;
        for (int tries = 0; tries < 100 && joined != want; ++tries) {
            if (tries > 0) usleep(50 * 1000);
            blocks = sent_blocks(server_.console(), mark);
            std::erase_if(blocks, [&](const std::string& b) { return b.starts_with(greeting_start); });
            joined.clear();
            for (const auto& b : blocks) joined += b;
        }
        EXPECT_EQ(joined, want);
        EXPECT_EQ(sizes_of(blocks), expected_article_blocks(want.size() - 5));
    }
}

TEST_P(Reading, short_texts_come_from_memory_and_long_ones_are_traced_as_file_reads) {
    if (streaming() == Streaming::direct) GTEST_SKIP() << "the block traces exist at level 10 only";
    NntpClient c;
    connect(c);
    ASSERT_EQ(c.command("GROUP big"), "211 7 26 32 big\r\n");
    const bool overlapped = streaming() == Streaming::overlapped;
    const std::string start_word = overlapped ? "] oread-file " : "] read-file ";
    const std::string end_word = overlapped ? "] oread-file-end " : "] read-file-end ";

    size_t mark = server_.console().size();
    std::string want = article_reply(BIG_ID, 27, sized_text(BIG_ID, 27, 2048));
    ASSERT_EQ(exchange(c, "ARTICLE 27", want.size()), want);
    EXPECT_EQ(server_.console().find("read-file", mark), std::string::npos);

    mark = server_.console().size();
    want = article_reply(BIG_ID, 28, sized_text(BIG_ID, 28, 2049));
    ASSERT_EQ(exchange(c, "ARTICLE 28", want.size()), want);
    ASSERT_TRUE(server_.wait_console(end_word));
    std::string log = server_.console().substr(mark);
    // group index 1, article 28, 2049 bytes
    EXPECT_NE(log.find(start_word + "1 28 2049\n"), std::string::npos) << log;
    size_t end = log.find(end_word);
    ASSERT_NE(end, std::string::npos);
    double rate = -1;
    ASSERT_EQ(sscanf(log.c_str() + end + end_word.size(), "%lf", &rate), 1);
    EXPECT_GE(rate, 0.0);
    EXPECT_LT(rate, 1e12);  // finite even when the transfer took no measurable time
}

TEST_P(Reading, navigation_skips_missing_articles_and_keeps_the_current_article) {
    NntpClient c;
    connect(c);
    EXPECT_EQ(c.command("GROUP MiSc"), "211 4 3 9 misc\r\n");
    // Right after GROUP the first article counts as current.
    EXPECT_EQ(c.command("LAST"), "422 No previous to retrieve.\r\n");
    EXPECT_EQ(c.command("STAT"), stat_reply(MISC_ID, 3));
    EXPECT_EQ(c.command("NEXT"), stat_reply(MISC_ID, 4));
    EXPECT_EQ(c.command("NEXT"), stat_reply(MISC_ID, 6));
    EXPECT_EQ(c.command("NEXT"), stat_reply(MISC_ID, 9));
    EXPECT_EQ(c.command("NEXT"), "421 No next to retrieve.\r\n");
    EXPECT_EQ(c.command("LAST"), stat_reply(MISC_ID, 6));

    // LISTGROUP without a name lists the selection and leaves article 6 current.
    c.send("LISTGROUP\r\n");
    EXPECT_EQ(c.read_multiline(), "211 list of article numbers follow\r\n3\r\n4\r\n6\r\n9\r\n.\r\n");
    EXPECT_EQ(c.command("LAST"), stat_reply(MISC_ID, 4));
    EXPECT_EQ(c.command("LAST"), stat_reply(MISC_ID, 3));
    EXPECT_EQ(c.command("LAST"), "422 No previous to retrieve.\r\n");

    // A number makes its article current; a Message-ID does not.
    std::string text9 = sized_text(MISC_ID, 9, 209);
    std::string want = article_reply(MISC_ID, 9, text9);
    EXPECT_EQ(exchange(c, "ARTICLE <000100000009@elsewhere.example>", want.size()), want);
    EXPECT_EQ(c.command("NEXT"), stat_reply(MISC_ID, 4));
    want = head_reply(MISC_ID, 6, sized_text(MISC_ID, 6, 206));
    EXPECT_EQ(exchange(c, "HEAD 6", want.size()), want);
    EXPECT_EQ(c.command("NEXT"), stat_reply(MISC_ID, 9));

    // STAT with an argument names that article, like ARTICLE would.
    EXPECT_EQ(c.command("STAT 4"), stat_reply(MISC_ID, 4));
    EXPECT_EQ(c.command("STAT <000100000009@x>"), stat_reply(MISC_ID, 9));
    EXPECT_EQ(c.command("NEXT"), stat_reply(MISC_ID, 6));

    // LISTGROUP with a name selects afresh.
    c.send("LISTGROUP misc\r\n");
    EXPECT_EQ(c.read_multiline(), "211 list of article numbers follow\r\n3\r\n4\r\n6\r\n9\r\n.\r\n");
    EXPECT_EQ(c.command("NEXT"), stat_reply(MISC_ID, 4));

    // An empty group is still selected; nothing to move to.
    EXPECT_EQ(c.command("GROUP empty"), "211 0 0 0 empty\r\n");
    EXPECT_EQ(c.command("NEXT"), "421 No next to retrieve.\r\n");
    EXPECT_EQ(c.command("LAST"), "422 No previous to retrieve.\r\n");
    EXPECT_EQ(c.command("STAT"), "420 No current article\r\n");
    EXPECT_EQ(c.command("ARTICLE"), "423 Bad article number.\r\n");
    c.send("LISTGROUP\r\n");
    EXPECT_EQ(c.read_multiline(), "211 list of article numbers follow\r\n.\r\n");
    EXPECT_EQ(locks_now(), 0);
}

TEST_P(Reading, error_replies) {
    struct Case {
        const char* setup;  // a command whose reply is read first, or ""
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"", "GROUP", "501 newsgroup.\r\n"},
        {"", "GROUP nosuch", "411 No such group\r\n"},
        {"", "GROUP secret", "411 No such group\r\n"},
        {"", "LISTGROUP nosuch", "502 no permission\r\n"},
        {"", "LISTGROUP secret", "502 no permission\r\n"},
        {"", "LISTGROUP", "412 Not in a newsgroup.\r\n"},
        {"", "NEXT", "412 Not in a newsgroup.\r\n"},
        {"", "LAST", "412 Not in a newsgroup.\r\n"},
        {"", "ARTICLE", "412 Not in a newsgroup.\r\n"},
        {"", "HEAD 3", "412 Not in a newsgroup.\r\n"},
        {"", "BODY 3", "412 Not in a newsgroup.\r\n"},
        {"", "STAT", "412 Not in a newsgroup.\r\n"},
        {"", "STAT 3", "412 Not in a newsgroup.\r\n"},
        {"GROUP misc", "ARTICLE 0", "423 Bad article number.\r\n"},
        {"GROUP misc", "ARTICLE -3", "423 Bad article number.\r\n"},
        {"GROUP misc", "HEAD abc", "423 Bad article number.\r\n"},
        {"GROUP misc", "BODY 5", "423 Bad article number.\r\n"},
        {"GROUP misc", "ARTICLE 10", "423 Bad article number.\r\n"},
        {"GROUP misc", "ARTICLE 99999999999", "423 Bad article number.\r\n"},
        {"GROUP misc", "STAT 7", "423 Bad article number.\r\n"},
        {"", "ARTICLE <000100000005@news.test>", "430 No such article\r\n"},
        {"", "ARTICLE <00010000000A@news.test>", "430 No such article\r\n"},
        {"", "ARTICLE <00FF00000003@news.test>", "430 No such article\r\n"},
        {"", "HEAD <000100000003>", "430 No such article\r\n"},
        {"", "BODY <nonsense@news.test>", "430 No such article\r\n"},
        {"", "ARTICLE <000300000001@news.test>", "412 Not in a newsgroup.\r\n"},
        {"", "STAT <000300000001@news.test>", "412 Not in a newsgroup.\r\n"},
        // A group the client may not read tells nothing about its articles:
        // the same reply whether the number exists, is missing or lies
        // outside the group's numbers.
        {"", "ARTICLE <000300000002@news.test>", "412 Not in a newsgroup.\r\n"},
        {"", "HEAD <000300000000@news.test>", "412 Not in a newsgroup.\r\n"},
        {"", "STAT <0003000000FF@news.test>", "412 Not in a newsgroup.\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.setup) + " / " + k.command);
        NntpClient c;
        connect(c);
        if (*k.setup) c.command(k.setup);
        EXPECT_EQ(c.command(k.command), k.reply);
    }

    // A failed lookup changes neither the group nor the current article.
    NntpClient c;
    connect(c);
    ASSERT_EQ(c.command("GROUP misc"), "211 4 3 9 misc\r\n");
    ASSERT_EQ(c.command("STAT 4"), stat_reply(MISC_ID, 4));
    EXPECT_EQ(c.command("GROUP secret"), "411 No such group\r\n");
    EXPECT_EQ(c.command("ARTICLE <000300000001@news.test>"), "412 Not in a newsgroup.\r\n");
    EXPECT_EQ(c.command("ARTICLE <00FF00000003@news.test>"), "430 No such article\r\n");
    EXPECT_EQ(c.command("ARTICLE 5"), "423 Bad article number.\r\n");
    EXPECT_EQ(c.command("STAT"), stat_reply(MISC_ID, 4));
    EXPECT_EQ(locks_now(), 0);
}

TEST_P(Reading, article_file_removed_after_its_head_was_cached_is_refused_and_the_session_goes_on) {
    const std::string text = sized_text(BIG_ID, 29, 3 * BLOCK - article_status(BIG_ID, 29).size());
    {
        NntpClient c;
        connect(c);
        ASSERT_EQ(c.command("GROUP big"), "211 7 26 32 big\r\n");
        std::string want = head_reply(BIG_ID, 29, text);
        ASSERT_EQ(exchange(c, "HEAD 29", want.size()), want);
    }
    ASSERT_EQ(unlink((server_.group_dir("big") + "/29").c_str()), 0);

    // Found before anything of the reply has left: the reply a missing
    // article gets.
    for (const char* command : {"ARTICLE 29", "BODY 29"}) {
        SCOPED_TRACE(command);
        NntpClient c;
        connect(c);
        ASSERT_EQ(c.command("GROUP big"), "211 7 26 32 big\r\n");
        EXPECT_EQ(c.command(command), "423 Bad article number.\r\n");
        EXPECT_EQ(c.command("BODY <" + msgid(BIG_ID, 29).substr(1)), "430 No such article\r\n");
    }
    // The server lives on, holds no entry, and still answers HEAD from its cache.
    EXPECT_EQ(locks_now(), 0);
    NntpClient c;
    connect(c);
    ASSERT_EQ(c.command("GROUP big"), "211 7 26 32 big\r\n");
    std::string want = head_reply(BIG_ID, 29, text);
    EXPECT_EQ(exchange(c, "HEAD 29", want.size()), want);
}

TEST_P(Reading, client_that_leaves_mid_transfer_leaves_no_entry_held) {
    // Far more article text is asked for than the socket buffers hold; the
    // client reads one line and goes, so a send fails in the middle of a
    // streamed article while the session holds its cache entry.
    NntpClient c;
    connect(c);
    ASSERT_EQ(c.command("GROUP big"), "211 7 26 32 big\r\n");
    std::string many;
    for (int i = 0; i < 500; ++i) many += "ARTICLE 32\r\n";
    c.send(many);
    EXPECT_EQ(c.read_line(), "220 32 " + msgid(BIG_ID, 32) + " article\r\n");
    c.close();
    int locks = -1;
    for (int i = 0; i < 100 && locks != 0; ++i) {
        usleep(50 * 1000);
        locks = locks_now();
    }
    EXPECT_EQ(locks, 0);
    if (streaming() != Streaming::direct) {  // traced only at a non-zero level
        EXPECT_TRUE(server_.wait_console("*** disconeect***"));
    }
}

std::string streaming_name(Streaming s) {
    switch (s) {
    case Streaming::buffered: return "buffered";
    case Streaming::overlapped: return "overlapped";
    default: return "direct";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, Reading,
    ::testing::Combine(::testing::Values(Streaming::buffered, Streaming::overlapped, Streaming::direct),
                       ::testing::Values(Transport::clear, Transport::tls, Transport::starttls)),
    [](const ::testing::TestParamInfo<std::tuple<Streaming, Transport>>& info) {
    return streaming_name(std::get<0>(info.param)) + "_" + transport_name(std::get<1>(info.param));
    });

}  // namespace
