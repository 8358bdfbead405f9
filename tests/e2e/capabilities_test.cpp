// CAPABILITIES, HDR, the XHDR forms, OVER by Message-ID and LIST HEADERS,
// each as a table of (connection kind, command, expected reply) against a
// running server: what a connection is told it can do must match what it
// may then do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

// The kinds of connection the access rules tell apart. local.open is read
// by its host list (127.0.0.1 only), local.staff only by the user ann.
enum Kind {
    READER,    // 127.0.0.1: reads local.open by its address
    OUTSIDER,  // 127.0.0.2: reads nothing without AUTHINFO
    USER,      // 127.0.0.2, authenticated as ann: reads local.staff
};

const char* const SETTINGS =
    "hostname:news.test\n"
    "pass:ann secret\n"
    "local.open 1 0 127.0.0.1\n"
    "local.staff 2 0 %ann\n"
    "local.empty 3 0\n"
    "local.posts 4 0\n";

const std::string OPEN_1 =
    article_text(news::msgid(1, 1), "Subject: first\r\nFrom: a@x\r\nDate: d1\r\n", "one\r\n");
const std::string OPEN_2 =
    article_text(news::msgid(1, 2),
                 "Subject: second\r\nFrom: b@x\r\nDate: d2\r\nNewsgroups: local.open\r\n"
                 "X-Folded: a\r\n b\r\n",
                 "one\r\ntwo\r\n");
const std::string STAFF_1 = article_text(news::msgid(2, 1), "Subject: staff only\r\nFrom: s@x\r\n", "");

class Capabilities : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ZovoServer();
        server_->write_settings(SETTINGS);
        write_article(server_->group_dir("local.open"), 1, OPEN_1);
        write_article(server_->group_dir("local.open"), 2, OPEN_2);
        write_article(server_->group_dir("local.staff"), 1, STAFF_1);
        write_file(server_->group_dir("local.empty") + "/mess.max", "0");
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // A new connection of kind, greeted (and authenticated for USER).
    static void open(NntpClient& c, Kind kind) {
        ASSERT_TRUE(c.connect(server_->port(), kind == READER ? "127.0.0.1" : "127.0.0.2"));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        if (kind == USER) {
            ASSERT_EQ(c.command("AUTHINFO USER ann"), "381 PASS required\r\n");
            ASSERT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
        }
    }

    static ZovoServer* server_;
};

ZovoServer* Capabilities::server_ = nullptr;

// Sends line and reads the whole reply: the status line, and the rest when
// the status announces a multi-line reply.
std::string reply(NntpClient& c, const std::string& line) {
    std::string status = c.command(line);
    for (const char* code : {"100 ", "101 ", "215 ", "221 ", "224 ", "225 "})
        if (status.rfind(code, 0) == 0) return status + c.read_multiline();
    return status;
}

// Each kind is told POST (posting is open to every connection) and AUTHINFO
// USER until it has authenticated; each then may do what it was told.
TEST_F(Capabilities, EachConnectionIsToldWhatItMayDo) {
    struct Case {
        Kind kind;
        bool authinfo;
    } cases[] = {{READER, true}, {OUTSIDER, true}, {USER, false}};
    for (const Case& k : cases) {
        NntpClient c;
        open(c, k.kind);
        EXPECT_EQ(reply(c, "CAPABILITIES"), news::capabilities(k.authinfo)) << k.kind;
        EXPECT_EQ(reply(c, "capabilities AUTOUPDATE"), news::capabilities(k.authinfo)) << k.kind;
        EXPECT_EQ(news::post(c, news::simple_article("local.posts", "from kind " + std::to_string(k.kind))),
                  "240 article posted ok\r\n")
            << k.kind;
        if (k.authinfo) {
            EXPECT_EQ(c.command("AUTHINFO USER ann"), "381 PASS required\r\n");
            EXPECT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
            EXPECT_EQ(c.command("GROUP local.staff").substr(0, 4), "211 ") << k.kind;
            EXPECT_EQ(reply(c, "CAPABILITIES"), news::capabilities(false)) << k.kind;
        }
    }
}

// A server without users cannot confirm anyone: AUTHINFO is not offered.
TEST(CapabilitiesWithoutUsers, AuthinfoIsNotOffered) {
    ZovoServer z;
    z.write_settings("local.open 1 0\n");
    ASSERT_TRUE(z.start());
    NntpClient c;
    ASSERT_TRUE(c.connect(z.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(reply(c, "CAPABILITIES"), news::capabilities(false));
}

struct FormCase {
    Kind kind;
    std::vector<std::string> before;  // commands sent first, their replies not checked
    std::string command;
    std::string expected;
};

const std::string HDR_HEAD = "225 Headers follow\r\n";
const std::string XHDR_HEAD = "221 from fields follow\r\n";
const std::string OVER_HEAD = "224 data follows\r\n";
const std::vector<std::string> IN_OPEN = {"GROUP local.open"};
const std::string OPEN_1_ID = news::msgid(1, 1);
const std::string OPEN_2_ID = news::msgid(1, 2);
const std::string STAFF_1_ID = news::msgid(2, 1);

void run_cases(const std::vector<FormCase>& cases, void (*open)(NntpClient&, Kind)) {
    for (const FormCase& k : cases) {
        NntpClient c;
        open(c, k.kind);
        for (const std::string& line : k.before) reply(c, line);
        EXPECT_EQ(reply(c, k.command), k.expected) << "kind " << k.kind << ": " << k.command;
    }
}

TEST_F(Capabilities, HdrAndXhdrFormsWithTheirAccessRules) {
    const std::vector<FormCase> cases = {
        // Ranges: "a-b", "n-", "n"; HDR answers 423 where a range names no article.
        {READER, IN_OPEN, "HDR Subject 1-2", HDR_HEAD + "1 first\r\n2 second\r\n.\r\n"},
        {READER, IN_OPEN, "HDR subject 2-", HDR_HEAD + "2 second\r\n.\r\n"},
        {READER, IN_OPEN, "HDR SUBJECT 1", HDR_HEAD + "1 first\r\n.\r\n"},
        {READER, IN_OPEN, "HDR subject 5-9", "423 Bad article number.\r\n"},
        {READER, IN_OPEN, "XHDR subject 2", XHDR_HEAD + "2 second\r\n.\r\n"},
        {READER, IN_OPEN, "XHDR subject 5", XHDR_HEAD + ".\r\n"},
        {READER, {}, "HDR subject 1-2", "412 Not in a newsgroup.\r\n"},
        {READER, {}, "XHDR subject 1", "412 Not in a newsgroup.\r\n"},
        // No argument: the current article (GROUP leaves the first one).
        {READER, IN_OPEN, "HDR subject", HDR_HEAD + "1 first\r\n.\r\n"},
        {READER, {"GROUP local.open", "NEXT"}, "XHDR from", XHDR_HEAD + "2 b@x\r\n.\r\n"},
        {READER, {}, "HDR subject", "412 Not in a newsgroup.\r\n"},
        {READER, {}, "XHDR subject", "412 Not in a newsgroup.\r\n"},
        {READER, {"GROUP local.empty"}, "HDR subject", "420 No current article\r\n"},
        {READER, {"GROUP local.empty"}, "XHDR subject", "420 No current article\r\n"},
        // A Message-ID: no group needed; the group's access rule as for ARTICLE.
        {READER, {}, "HDR subject " + OPEN_2_ID, HDR_HEAD + "0 second\r\n.\r\n"},
        {READER, {}, "XHDR Subject " + OPEN_2_ID, XHDR_HEAD + OPEN_2_ID + " second\r\n.\r\n"},
        {READER, IN_OPEN, "XHDR message-id <000100000002@elsewhere>",
         XHDR_HEAD + OPEN_2_ID + " " + OPEN_2_ID + "\r\n.\r\n"},
        {OUTSIDER, {}, "HDR subject " + OPEN_1_ID, "412 Not in a newsgroup.\r\n"},
        {OUTSIDER, {}, "XHDR subject " + STAFF_1_ID, "480 Authentication required\r\n"},
        {READER, {}, "HDR subject " + STAFF_1_ID, "480 Authentication required\r\n"},
        {USER, {}, "HDR subject " + STAFF_1_ID, HDR_HEAD + "0 staff only\r\n.\r\n"},
        {USER, {}, "XHDR subject " + STAFF_1_ID, XHDR_HEAD + STAFF_1_ID + " staff only\r\n.\r\n"},
        {READER, {}, "HDR subject " + news::msgid(1, 9), "430 No such article\r\n"},
        {READER, {}, "XHDR subject <nobody@example.org>", "430 No such article\r\n"},
        // Names beyond the six: metadata, any stored header, nothing for a missing one.
        {READER, IN_OPEN, "HDR :bytes 1-2",
         HDR_HEAD + "1 " + std::to_string(OPEN_1.size()) + "\r\n2 " + std::to_string(OPEN_2.size()) +
             "\r\n.\r\n"},
        {READER, IN_OPEN, "HDR :lines 1-2", HDR_HEAD + "1 2\r\n2 3\r\n.\r\n"},
        {READER, IN_OPEN, "HDR newsgroups 1-2", HDR_HEAD + "1 \r\n2 local.open\r\n.\r\n"},
        {READER, IN_OPEN, "XHDR Newsgroups 1-2", XHDR_HEAD + "1 (none)\r\n2 local.open\r\n.\r\n"},
        {READER, IN_OPEN, "HDR x-folded 2", HDR_HEAD + "2 a b\r\n.\r\n"},
        {READER, IN_OPEN, "HDR Path 1", HDR_HEAD + "1 news.test\r\n.\r\n"},
        // Malformed lines: XHDR keeps its 500, HDR answers 501.
        {READER, IN_OPEN, "XHDR", "500 What?\r\n"},
        {READER, IN_OPEN, "XHDR subject 1 - 2", "500 What?\r\n"},
        {READER, IN_OPEN, "HDR", "501 Bad command use\r\n"},
        {READER, IN_OPEN, "HDR subject x", "501 Bad command use\r\n"},
    };
    run_cases(cases, open);
}

// The overview line of an article asked for by Message-ID carries 0 as its
// number.
std::string overview_by_id(const std::string& subject, const std::string& from, const std::string& date,
                           const std::string& id, const std::string& text, int lines) {
    return OVER_HEAD + "0\t" + subject + "\t" + from + " \t" + date + "\t" + id + "\t\t" +
           std::to_string(text.size()) + "\t" + std::to_string(lines) + "\r\n.\r\n";
}

TEST_F(Capabilities, OverByMessageIdAndListHeaders) {
    const std::string over_open_2 = overview_by_id("second", "b@x", "d2", OPEN_2_ID, OPEN_2, 3);
    const std::string headers = "215 headers supported:\r\n:\r\n:bytes\r\n:lines\r\n.\r\n";
    const std::vector<FormCase> cases = {
        {READER, {}, "OVER " + OPEN_2_ID, over_open_2},
        {READER, IN_OPEN, "XOVER " + OPEN_2_ID, over_open_2},
        {USER, {}, "OVER " + STAFF_1_ID, overview_by_id("staff only", "s@x", "", STAFF_1_ID, STAFF_1, 1)},
        {OUTSIDER, {}, "OVER " + OPEN_2_ID, "412 Not in a newsgroup.\r\n"},
        {READER, {}, "XOVER " + STAFF_1_ID, "480 Authentication required\r\n"},
        {READER, {}, "OVER " + news::msgid(1, 9), "430 No such article\r\n"},
        {READER, {}, "OVER 1-2", "412 Not in a newsgroup.\r\n"},
        {OUTSIDER, {}, "LIST HEADERS", headers},
        {READER, {}, "list headers range", headers},
        {USER, {}, "LIST HEADERS MSGID", headers},
        {READER, {}, "LIST HEADERS ALL", "501 Bad command use\r\n"},
        {READER, {}, "LIST HEADERSX", "501 Bad command use\r\n"},
    };
    run_cases(cases, open);
}

// The new entries stand behind the old ones: a line that an old command
// answered is still its, and HELP keeps its text.
TEST_F(Capabilities, NewCommandsTakeNoOldLine) {
    NntpClient c;
    open(c, READER);
    EXPECT_EQ(reply(c, "HEAD"), "412 Not in a newsgroup.\r\n");
    EXPECT_EQ(reply(c, "HELPX").substr(0, 4), "100 ");
    EXPECT_EQ(reply(c, "HDRX subject"),
              "412 Not in a newsgroup.\r\n");  // any continuation, as for every name
    EXPECT_EQ(reply(c, "CAPABILITY"), "500 What?\r\n");
}

}  // namespace
