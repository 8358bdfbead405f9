// Line input over a real socket: byte filtering, the line length limit,
// buffering across and within receives, and how each reader reports a lost
// connection.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "connection/input.h"
#include "connection/session.h"
#include "tests/unit/session_pair.h"

namespace {

// SetUp runs before every test, so each test starts from use_connection_defaults() and not from
// settings an earlier test changed, such as rtimeout.
class LineReader : public ::testing::Test {
protected:
    void SetUp() override { use_connection_defaults(); }
};

struct LineCase {
    const char* name;
    std::string sent;
    std::string line;  // text with CR LF, as the reader delivers it
};

TEST_F(LineReader, line_ends_and_dropped_control_bytes) {
    // A bare LF comes out as CR LF, and NUL, a lone CR and BEL are dropped. Tab, ESC, DEL and
    // bytes of 0x80 and up are kept. The NUL case passes its length, 8, because of the embedded
    // NUL, and yields the 6 bytes "abcd\r\n".
    const LineCase cases[] = {
        {"crlf", "ABCDEFGHIJ\r\n", "ABCDEFGHIJ\r\n"},
        {"bare lf", "ABCDEFGHIJ\n", "ABCDEFGHIJ\r\n"},
        {"empty crlf", "\r\n", "\r\n"},
        {"empty lf", "\n", "\r\n"},
        {"nul cr bel dropped",
         std::string("a\0b\rc\x07"
                     "d\n",
                     8),
         "abcd\r\n"},
        {"tab esc del and 8-bit kept", "a\tb\x1b\x7f\x80\xff\x82\xa0\n", "a\tb\x1b\x7f\x80\xff\x82\xa0\r\n"},
        {"only dropped bytes", "\x01\x02\r\n", "\r\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, so no bytes left over from one case reach the next read.
        SessionPair pair;
        pair.client_sends(c.sent);
        // 1028 bytes holds the longest line: 1023 kept bytes, then CR LF and the closing NUL, 1026
        // in all.
        char line[1028];
        int result = read_line(line, &pair.s);
        EXPECT_EQ(result, (int)c.line.size());
        EXPECT_EQ(std::string(line, c.line.size()), c.line);
        // The delivered line is NUL-terminated right after its CR LF, so it can be used as a C
        // string.
        EXPECT_EQ(line[c.line.size()], '\0');
    }
}

TEST_F(LineReader, longest_line_is_1023_bytes_and_dropped_bytes_do_not_count) {
    SessionPair pair(4096);
    std::string longest(1023, 'x');
    std::string padded;  // 1023 kept bytes with CRs between them
    // padded is 2046 bytes sent, but only its 1023 x's are kept. It is still accepted, so the
    // limit counts kept bytes and not bytes received. Both reads return 1023 + 2 = 1025.
    for (char ch : longest) padded += std::string("\r") + ch;
    pair.client_sends(longest + "\r\n" + padded + "\n");
    char line[1028];
    EXPECT_EQ(read_line(line, &pair.s), 1025);
    EXPECT_EQ(std::string(line, 1025), longest + "\r\n");
    EXPECT_EQ(read_line(line, &pair.s), 1025);
    EXPECT_EQ(std::string(line, 1023), longest);
}

TEST_F(LineReader, line_of_1024_bytes_is_refused_before_its_end_is_read) {
    SessionPair pair(4096);
    pair.client_sends(std::string(1024, 'y') + "\r\nQUIT\r\n");
    char line[1028];
    // Refusal comes at the 1024th kept byte, without waiting for the CR LF.
    EXPECT_EQ(read_line(line, &pair.s), -1);
    // The rest of the refused line stays unread in the buffer.
    EXPECT_EQ(std::string(pair.s.in_buf + pair.s.in_pos, pair.s.in_len - pair.s.in_pos), "\r\nQUIT\r\n");
}

TEST_F(LineReader, pipelined_lines_are_served_from_one_receive) {
    SessionPair pair;
    pair.client_sends("GROUP a\r\nSTAT 1\nQUIT\r\n");
    char line[1028];
    ASSERT_EQ(read_line(line, &pair.s), 9);
    EXPECT_STREQ(line, "GROUP a\r\n");
    // The client is gone now: any further receive would end the session.
    close(pair.peer);
    pair.peer = -1;
    ASSERT_EQ(read_line(line, &pair.s), 8);
    EXPECT_STREQ(line, "STAT 1\r\n");
    ASSERT_EQ(read_line(line, &pair.s), 6);
    EXPECT_STREQ(line, "QUIT\r\n");
    EXPECT_THROW(read_line(line, &pair.s), SessionEnd);
}

TEST_F(LineReader, a_line_spans_several_refills_of_a_small_buffer) {
    // A 5-byte buffer makes the 29-byte line take several refills, and in_len never grows past 5.
    SessionPair pair(5);
    pair.client_sends("article <0001000000A3@host>\r\nhelp\r\n");
    char line[1028];
    ASSERT_EQ(read_line(line, &pair.s), 29);
    EXPECT_STREQ(line, "article <0001000000A3@host>\r\n");
    ASSERT_EQ(read_line(line, &pair.s), 6);
    EXPECT_STREQ(line, "help\r\n");
    EXPECT_LE(pair.s.in_len, 5);
}

TEST_F(LineReader, command_reader_ends_the_session_when_the_client_closes) {
    SessionPair pair;
    // The unfinished "HEL" is never delivered. The close throws SessionEnd, and the socket is
    // closed and set to -1.
    pair.client_sends("HEL");  // an unfinished line, then the close
    shutdown(pair.peer, SHUT_WR);
    char line[1028];
    EXPECT_THROW(read_line(line, &pair.s), SessionEnd);
    EXPECT_EQ(pair.s.socket, -1);
    EXPECT_EQ(pair.s.ended, 1);
}

TEST_F(LineReader, command_reader_ends_the_session_after_the_receive_time_out) {
    settings.rtimeout = 1;
    SessionPair pair;
    char line[1028];
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(read_line(line, &pair.s), SessionEnd);
    auto waited = std::chrono::steady_clock::now() - start;
    // 900 ms rather than the full second leaves slack for clock rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_TRUE(pair.client_sees_close());
}

// Unlike read_line, the text reader returns LINE_LOST on a close, empties the buffer and leaves
// the session open.
TEST_F(LineReader, text_reader_reports_a_lost_connection_and_keeps_the_session) {
    SessionPair pair;
    // POST switches readers mid-stream: the text reader goes on where the
    // command reader stopped.
    pair.client_sends("POST\r\nSubject: x\r\n");
    char line[1028];
    ASSERT_EQ(read_line(line, &pair.s), 6);
    ASSERT_EQ(read_text_line(line, &pair.s), 12);
    EXPECT_STREQ(line, "Subject: x\r\n");
    shutdown(pair.peer, SHUT_WR);
    EXPECT_EQ(read_text_line(line, &pair.s), LINE_LOST);
    EXPECT_EQ(pair.s.in_pos, 0);
    EXPECT_EQ(pair.s.in_len, 0);
    EXPECT_EQ(pair.s.ended, 0);
    EXPECT_GE(pair.s.socket, 0);
}

TEST_F(LineReader, text_reader_reports_a_time_out) {
    settings.rtimeout = 1;
    SessionPair pair;
    char line[1028];
    EXPECT_EQ(read_text_line(line, &pair.s), LINE_LOST);
    EXPECT_EQ(pair.s.ended, 0);
}

TEST_F(LineReader, text_reader_refuses_an_overlong_line) {
    SessionPair pair(4096);
    pair.client_sends(std::string(1500, 'z') + "\r\n");
    char line[1028];
    // Where read_line returns -1 for a line that is too long, the text reader returns
    // LINE_TOO_LONG.
    EXPECT_EQ(read_text_line(line, &pair.s), LINE_TOO_LONG);
}

TEST(Scanning, spaces_stop_at_a_tab_whitespace_does_not) {
    const char* text = "Subject:  \tvalue";
    // skip_spaces takes a start index and returns the index where spaces end. From 8 it passes two
    // spaces and stops at the tab at 10.
    EXPECT_EQ(skip_spaces(text, 8), 10);
    EXPECT_EQ(skip_spaces(text, 0), 0);
    // skip_whitespace also passes tabs and newlines, and an empty string gives back an empty
    // string.
    EXPECT_STREQ(skip_whitespace(text + 8), "value");
    EXPECT_STREQ(skip_whitespace(" \n\t<a@b> <c@d>"), "<a@b> <c@d>");
    EXPECT_STREQ(skip_whitespace(""), "");
}

}  // namespace
