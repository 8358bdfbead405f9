// LIST, NEWGROUPS, XOVER and XHDR against a running server with a small
// spool written by the independent article writer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

// Group directory times are set around these two: local.ov 100 s before WINTER, local.hidden and
// local.staff 100 s after SUMMER, so NEWGROUPS dates one second apart show that a group created
// exactly at the date is listed.
constexpr time_t WINTER = 1705316400;  // 2024-01-15 11:00:00 UTC, 12:00 in CET
constexpr time_t SUMMER = 1721037600;  // 2024-07-15 10:00:00 UTC, 12:00 in CEST

// Must name the group whose settings line carries the number OV_ID; ov_line's expected Message-IDs
// assume both.
const char* const OV_GROUP = "local.ov";
constexpr int OV_ID = 5;

// Sends line and reads the whole reply: the status line, and the rest when
// the status announces a multi-line reply.
std::string reply(NntpClient& c, const std::string& line) {
    // Only the codes below are followed by a body; any other status, errors such as 412 or 500
    // included, is returned alone. A multi-line code missing from this list would leave its body
    // unread and shift every later reply on the connection.
    std::string status = c.command(line);
    static const char* const multi[] = {"215 ", "202 ", "231 ", "224 ", "221 "};
    for (const char* code : multi)
        if (status.rfind(code, 0) == 0) return status + c.read_multiline();
    return status;
}

// Article n of local.ov, its Message-ID built from OV_ID and n.
std::string ov_text(int number, const std::string& headers, const std::string& body) {
    return article_text(news::msgid(OV_ID, number), headers, body);
}

// local.ov holds 1, 2, 3 and 5; local.misc 3, 4 and 6; local.empty none (its
// numbering resumes at 5); local.hidden and local.staff cannot be read from
// 127.0.0.1. The group directories carry the creation times NEWGROUPS sees.
class ListingTest : public ::testing::Test {
protected:
    // One server serves every test of the suite. TZ is set before the server is started.
    static void SetUpTestSuite() {
        // Local times in the server follow a zone with daylight saving, so
        // NEWGROUPS without GMT is checked against a known rule.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        server_ = new ZovoServer();
        ZovoServer& z = *server_;
        z.write_settings(
            "hostname:news.test\n"
            "out_buff_size:600\n"
            "local.misc 1 0\n"
            "local.empty 2 0\n"
            "local.hidden 3 0 10.0.0.1\n"
            "local.staff 4 0 %nobody\n"
            "local.ov 5 0\n"
            "description: local.misc Miscellaneous chat\n"
            "description: LOCAL.EMPTY Nothing here yet\n"
            "description: local.hidden Not for this client\n");

        // The folded Subject is expected back as "Re: ab" and the folded References as four ids
        // separated by single spaces. The Lines: 99 header is not what the overview or XHDR shows.
        texts_[1] = ov_text(1,
                            "Subject: Re: a\r\n\tb\r\n"
                            "From: Ann <ann@example.org>\r\n"
                            "Date: Mon, 15 Jan 2024 12:00:00 +0100\r\n"
                            "References: <1@x>\r\n <2@x>\t<3@x>\r\n\t<4@x>\r\n"
                            "Lines: 99\r\n",
                            "one\r\ntwo\r\nthree\r\n");
        // The folded " (Bob)" after From appears in neither the overview line nor XHDR FROM. The
        // body is empty.
        texts_[2] = ov_text(2,
                            "From: bob@example.org\r\n (Bob)\r\n"
                            "Subject: plain\r\n"
                            "Date: Tue, 16 Jan 2024 08:00:00 +0100\r\n",
                            "");
        // A Subject far longer than one formatted print, folded twice.
        texts_[3] = ov_text(3,
                            "Subject: " + std::string(1000, 'S') + "\r\n\t" + std::string(400, 'T') +
                                "\r\n " + std::string(200, 'U') +
                                "\r\n"
                                "From: c@example.org\r\n"
                                "Date: Wed, 17 Jan 2024 08:00:00 +0100\r\n"
                                "References: <only@x>\r\n",
                            "body\r\n");
        texts_[5] = ov_text(5,
                            "Subject: last\r\n"
                            "From: e@example.org\r\n"
                            "Date: Thu, 18 Jan 2024 08:00:00 +0100\r\n",
                            "x\r\ny\r\n");
        // texts_ keeps each written text so that ov_line can take its byte count.
        for (auto& [number, text] : texts_) write_article(z.group_dir(OV_GROUP), number, text);

        // Gives local.misc low 3 and high 6, as in MISC_LINE; the gap at 5 is never listed.
        for (int n : {3, 4, 6})
            write_article(z.group_dir("local.misc"), n,
                          article_text(news::msgid(1, n), "Subject: s\r\nFrom: f@x\r\nDate: d\r\n", ""));
        // local.empty holds no article, only mess.max with 4, so LIST shows it with high 4 and low
        // 5 (EMPTY_LINE).
        std::filesystem::create_directories(z.group_dir("local.empty"));
        write_file(z.group_dir("local.empty") + "/mess.max", "4");
        write_article(z.group_dir("local.hidden"), 1,
                      article_text(news::msgid(3, 1), "Subject: s\r\nFrom: f@x\r\n", ""));
        std::filesystem::create_directories(z.group_dir("local.staff"));

        // These are the creation times NEWGROUPS compares against, so they are set before the
        // server starts.
        set_mtime(z.group_dir("local.misc"), WINTER);
        set_mtime(z.group_dir("local.empty"), SUMMER);
        set_mtime(z.group_dir("local.hidden"), SUMMER + 100);
        set_mtime(z.group_dir("local.staff"), SUMMER + 100);
        set_mtime(z.group_dir(OV_GROUP), WINTER - 100);
        ASSERT_TRUE(z.start());
    }

    // Runs after every test, stopping the server by deleting it and restoring the environment's
    // zone.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        unsetenv("TZ");
    }

    // Each test gets its own new connection, so it starts with no group selected. That is why a
    // bare XOVER first answers 412.
    void SetUp() override {
        ASSERT_TRUE(client_.connect(server_->port()));
        ASSERT_EQ(client_.read_line().substr(0, 4), "200 ");
    }

    // The overview line of stored article n of local.ov, as a reader expects it.
    static std::string ov_line(int n) {
        // Each From field ends in a blank before its tab. Fields empty for the article, such as
        // References of 2 and 5, stay as empty tab-separated slots.
        static const std::map<int, std::string> fields = {
            {1,
             "Re: ab\tAnn <ann@example.org> \tMon, 15 Jan 2024 12:00:00 +0100\t"
             "<000500000001@news.test>\t<1@x> <2@x> <3@x> <4@x>\t"},
            {2,
             "plain\tbob@example.org \tTue, 16 Jan 2024 08:00:00 +0100\t"
             "<000500000002@news.test>\t\t"},
            {3, std::string(1000, 'S') + std::string(400, 'T') + std::string(200, 'U') +
                    "\tc@example.org \tWed, 17 Jan 2024 08:00:00 +0100\t"
                    "<000500000003@news.test>\t<only@x>\t"},
            {5,
             "last\te@example.org \tThu, 18 Jan 2024 08:00:00 +0100\t"
             "<000500000005@news.test>\t\t"},
        };
        // Always one more than the number of body lines, e.g. article 1 has three body lines and
        // shows 4. The header's Lines: 99 is ignored.
        static const std::map<int, int> lines = {{1, 4}, {2, 1}, {3, 2}, {5, 3}};
        // The Bytes field is the size of the whole text written to the spool, headers and body.
        return std::to_string(n) + "\t" + fields.at(n) + std::to_string(texts_.at(n).size()) + "\t" +
               std::to_string(lines.at(n)) + "\r\n";
    }

    // An empty list gives "", so an empty range expects only the 224 line and the final dot.
    static std::string ov_lines(const std::vector<int>& numbers) {
        std::string all;
        for (int n : numbers) all += ov_line(n);
        return all;
    }

    static ZovoServer* server_;
    static std::map<int, std::string> texts_;
    NntpClient client_;
};

ZovoServer* ListingTest::server_ = nullptr;
std::map<int, std::string> ListingTest::texts_;

// High and low are padded to ten digits. local.hidden and local.staff never appear, being
// unreadable from this client.
const std::string LIST_HEAD = "215 Newsgroups in form \"group high low flags\".\r\n";
const std::string MISC_LINE = "local.misc 0000000006 0000000003 y\r\n";
const std::string EMPTY_LINE = "local.empty 0000000004 0000000005 y\r\n";
const std::string OV_LINE = "local.ov 0000000005 0000000001 y\r\n";

// LIST EXTENSIONSX is answered like LIST EXTENSIONS, and keywords are matched regardless of letter
// case.
TEST_F(ListingTest, ListShowsReadableGroupsAndItsFixedForms) {
    struct Case {
        const char* command;
        std::string expected;
    } cases[] = {
        {"LIST", LIST_HEAD + MISC_LINE + EMPTY_LINE + OV_LINE + ".\r\n"},
        {"list extensions", "202 Extensions supported:\r\nOVER\r\nLISTGROUP\r\n.\r\n"},
        {"LIST EXTENSIONSX", "202 Extensions supported:\r\nOVER\r\nLISTGROUP\r\n.\r\n"},
        {"LIST Overview.Fmt",
         "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate\r\n"
         "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply(client_, c.command), c.expected) << c.command;
}

// LIST ACTIVE and LIST NEWSGROUPS list the readable groups a pattern selects
// (every readable group without one); NEWSGROUPS leaves out groups without a
// description. Patterns ignore letter case like every group-name match.
TEST_F(ListingTest, ListActiveAndNewsgroupsTakeAPattern) {
    // A readable group without a description, local.ov, is left out of NEWSGROUPS even when named
    // alone. Unreadable groups stay out even when a pattern names them.
    const std::string described = "215 Descriptions in form \"group description\".\r\n";
    const std::string misc_described = "local.misc\tMiscellaneous chat\r\n";
    const std::string empty_described = "local.empty\tNothing here yet\r\n";
    struct Case {
        const char* command;
        std::string expected;
    } cases[] = {
        {"LIST ACTIVE", LIST_HEAD + MISC_LINE + EMPTY_LINE + OV_LINE + ".\r\n"},
        {"list active local.*,!local.misc", LIST_HEAD + EMPTY_LINE + OV_LINE + ".\r\n"},
        {"LIST ACTIVE LOCAL.M?SC", LIST_HEAD + MISC_LINE + ".\r\n"},
        {"LIST ACTIVE local.hidden", LIST_HEAD + ".\r\n"},
        {"LIST ACTIVE *.staff", LIST_HEAD + ".\r\n"},
        {"LIST ACTIVE.TIMES", "501 Bad command use\r\n"},
        {"LIST NEWSGROUPS", described + misc_described + empty_described + ".\r\n"},
        {"LIST NEWSGROUPS *.e*", described + empty_described + ".\r\n"},
        {"LIST NEWSGROUPS local.hidden", described + ".\r\n"},
        {"LIST NEWSGROUPS local.ov", described + ".\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply(client_, c.command), c.expected) << c.command;
}

// DATE answers the server's clock in UTC as yyyymmddhhmmss.
TEST_F(ListingTest, DateAnswersTheClockInUtc) {
    // The answer is bracketed by two clock reads. strptime and timegm take the digits as UTC, so
    // an answer in local CET time would be an hour off and fall outside the bracket.
    time_t before = time(nullptr);
    std::string line = reply(client_, "DATE");
    time_t after = time(nullptr);
    ASSERT_EQ(line.size(), 20u) << line;
    EXPECT_EQ(line.substr(0, 4), "111 ");
    EXPECT_EQ(line.substr(18), "\r\n");
    struct tm t {};
    ASSERT_NE(strptime(line.substr(4, 14).c_str(), "%Y%m%d%H%M%S", &t), nullptr) << line;
    time_t shown = timegm(&t);
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, after);
}

TEST_F(ListingTest, NewgroupsListsGroupsCreatedAtOrAfterTheDate) {
    const std::string head = "231 list of new newsgroups follows\r\n";
    struct Case {
        const char* command;
        std::string expected;
    } cases[] = {
        {"NEWGROUPS 240115 110000 GMT", head + MISC_LINE + EMPTY_LINE + ".\r\n"},
        {"NEWGROUPS 240115 110001 gmt", head + EMPTY_LINE + ".\r\n"},
        {"NEWGROUPS 20240715 100000 GMT", head + EMPTY_LINE + ".\r\n"},
        {"NEWGROUPS 20240715 100001 GMT", head + ".\r\n"},
        {"NEWGROUPS 991231 235959 GMT", head + MISC_LINE + EMPTY_LINE + OV_LINE + ".\r\n"},
        {"NEWGROUPS 19691231 235959 GMT", head + MISC_LINE + EMPTY_LINE + OV_LINE + ".\r\n"},
        // Local time: CET in January, CEST in July.
        {"NEWGROUPS 20240115 120000", head + MISC_LINE + EMPTY_LINE + ".\r\n"},
        {"NEWGROUPS 20240115 120001", head + EMPTY_LINE + ".\r\n"},
        {"NEWGROUPS 240715 120000 <local>", head + EMPTY_LINE + ".\r\n"},
        {"NEWGROUPS 240715 120001", head + ".\r\n"},
        {"NEWGROUPS 240115", "500 What?\r\n"},
        {"NEWGROUPS", "500 What?\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply(client_, c.command), c.expected) << c.command;
}

// After GROUP the current article is the group's lowest, 1. An empty group has no current article,
// hence 420. OVER answers as XOVER does.
TEST_F(ListingTest, XoverWithoutRangeDescribesTheCurrentArticle) {
    EXPECT_EQ(reply(client_, "XOVER"), "412 Not in a newsgroup.\r\n");
    EXPECT_EQ(reply(client_, "GROUP local.empty").substr(0, 4), "211 ");
    EXPECT_EQ(reply(client_, "XOVER"), "420 No current article\r\n");
    EXPECT_EQ(reply(client_, "GROUP local.ov").substr(0, 4), "211 ");
    EXPECT_EQ(reply(client_, "XOVER"), "224 data follows\r\n" + ov_line(1) + ".\r\n");
    EXPECT_EQ(reply(client_, "NEXT").substr(0, 6), "223 2 ");
    EXPECT_EQ(reply(client_, "OVER"), "224 data follows\r\n" + ov_line(2) + ".\r\n");
    EXPECT_EQ(reply(client_, "XOVER abc"), "500 What?\r\n");
}

// A missing article, a reversed range or one below 1 yields an empty listing, never an error.
// Spaces around the dash are accepted, and "-1-1" reads as -1 to 1. The 2 s limit catches a reply
// whose time grows with the width of the range, as in 3-2147483647.
TEST_F(ListingTest, XoverRangesListEachExistingArticleOnce) {
    ASSERT_EQ(reply(client_, "GROUP local.ov").substr(0, 4), "211 ");
    struct Case {
        const char* command;
        std::vector<int> numbers;
    } cases[] = {
        {"XOVER 1-5", {1, 2, 3, 5}},
        {"XOVER 5-1", {}},
        {"XOVER 2", {2}},
        {"XOVER 4", {}},
        {"OVER 1 - 2", {1, 2}},
        {"XOVER 2-", {2, 3, 5}},
        {"XOVER 0-2", {1, 2}},
        {"XOVER -1", {}},
        {"XOVER -1-1", {1}},
        {"XOVER 3-2147483647", {3, 5}},
        {"XOVER 2147483647", {}},
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(reply(client_, c.command), "224 data follows\r\n" + ov_lines(c.numbers) + ".\r\n")
            << c.command;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.command;
    }
    // The range form leaves the current article where it was.
    EXPECT_EQ(reply(client_, "XOVER"), "224 data follows\r\n" + ov_line(1) + ".\r\n");
}

// Unlike OVER, XHDR rejects "1 - 2" with 500, and it does so even with no group selected. A header
// an article lacks shows "(none)".
TEST_F(ListingTest, XhdrListsOneHeaderPerArticle) {
    EXPECT_EQ(reply(client_, "XHDR subject 1 - 2"), "500 What?\r\n");  // checked before the group
    EXPECT_EQ(reply(client_, "XHDR subject 1-2"), "412 Not in a newsgroup.\r\n");
    ASSERT_EQ(reply(client_, "GROUP local.ov").substr(0, 4), "211 ");
    const std::string head = "221 from fields follow\r\n";
    const std::string long_subject = std::string(1000, 'S') + std::string(400, 'T') + std::string(200, 'U');
    struct Case {
        const char* command;
        std::string expected;
    } cases[] = {
        {"XHDR Subject 1-5", head + "1 Re: ab\r\n2 plain\r\n3 " + long_subject + "\r\n5 last\r\n.\r\n"},
        {"XHDR FROM 1-2", head + "1 Ann <ann@example.org>\r\n2 bob@example.org\r\n.\r\n"},
        {"XHDR date 5-5", head + "5 Thu, 18 Jan 2024 08:00:00 +0100\r\n.\r\n"},
        {"XHDR lines 1-3", head + "1 4\r\n2 1\r\n3 2\r\n.\r\n"},
        {"XHDR references 1-3", head + "1 <1@x> <2@x> <3@x> <4@x>\r\n2 (none)\r\n3 <only@x>\r\n.\r\n"},
        {"XHDR message-id 0-1", head + "1 <000500000001@news.test>\r\n.\r\n"},
        {"XHDR message-id -1--1", head + ".\r\n"},
        {"XHDR X-Trace 2-3", head + "2 (none)\r\n3 (none)\r\n.\r\n"},
        {"XHDR subject 5-2147483647", head + "5 last\r\n.\r\n"},
        {"XHDR subject 3-1", head + ".\r\n"},
        {"XHDR subject 2-", head + "2 plain\r\n3 " + long_subject + "\r\n5 last\r\n.\r\n"},
        {"XHDR subject <000500000001@news.test>", head + "<000500000001@news.test> Re: ab\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(reply(client_, c.command), c.expected) << c.command;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.command;
    }
}

}  // namespace

namespace {

// Articles older than their group's age when the server starts are moved
// aside by the start-up scan; the listings then begin at the first kept one,
// and a group left empty shows its next number as low.
TEST(ListingAfterStartScan, ExpiredArticlesAreGoneFromTheListings) {
    // local.old and local.gone both have an age of 3600 s. Articles 1-4 of local.old and all three
    // of local.gone are written two days old. Articles 5 and 6 are written with 0 as that argument
    // and survive.
    ZovoServer z;
    z.write_settings("hostname:news.test\nlocal.old 7 3600\nlocal.gone 8 3600\n");
    const time_t two_days_ago = time(nullptr) - 2 * 86400;
    const std::string old_dir = z.group_dir("local.old");
    // The bak directory is created by the test; the moved articles are looked for there.
    std::filesystem::create_directories(old_dir + "/bak");
    for (int n = 1; n <= 6; ++n)
        write_article(old_dir, n,
                      article_text(news::msgid(7, n),
                                   "Subject: s" + std::to_string(n) + "\r\nFrom: f@x\r\nDate: d\r\n", ""),
                      n <= 4 ? two_days_ago : 0);
    for (int n = 1; n <= 3; ++n)
        write_article(z.group_dir("local.gone"), n,
                      article_text(news::msgid(8, n), "Subject: g\r\nFrom: f@x\r\n", ""), two_days_ago);
    ASSERT_TRUE(z.start());

    NntpClient c;
    ASSERT_TRUE(c.connect(z.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    // local.old's low becomes 5, its first kept article. local.gone, left empty, shows high 3 and
    // low 4.
    EXPECT_EQ(reply(c, "LIST"), LIST_HEAD +
                                    "local.old 0000000006 0000000005 y\r\n"
                                    "local.gone 0000000003 0000000004 y\r\n.\r\n");
    ASSERT_EQ(reply(c, "GROUP local.old").substr(0, 4), "211 ");
    EXPECT_EQ(reply(c, "XHDR subject 1-6"), "221 from fields follow\r\n5 s5\r\n6 s6\r\n.\r\n");
    for (int n = 1; n <= 4; ++n) {
        EXPECT_FALSE(path_exists(old_dir + "/" + std::to_string(n))) << n;
        EXPECT_TRUE(path_exists(old_dir + "/bak/" + std::to_string(n))) << n;
    }
    EXPECT_TRUE(path_exists(old_dir + "/5"));
    // mess.max of the emptied group keeps its last number, 3, which LIST shows as high.
    EXPECT_EQ(read_file(z.group_dir("local.gone") + "/mess.max"), "3");
}

}  // namespace
