// The small forms of the header and overview replies: how HDR and XHDR show
// an article without the header asked for, and the 501 for words after a
// Message-ID argument. Every listing is asked twice, so its lines come once
// from the heads and once from the overview lines the server then keeps.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

// Article 1 has neither Subject, References nor X-Extra; article 2 has all.
const std::string BARE = article_text(news::msgid(1, 1), "From: a@x\r\nDate: d1\r\n", "one\r\n");
const std::string FULL = article_text(news::msgid(1, 2),
                                      "Subject: second\r\nFrom: b@x\r\nDate: d2\r\n"
                                      "References: <r@x>\r\nX-Extra: yes\r\n",
                                      "one\r\ntwo\r\n");

std::string reply(NntpClient& c, const std::string& line) {
    std::string status = c.command(line);
    for (const char* code : {"221 ", "224 ", "225 "})
        if (status.rfind(code, 0) == 0) return status + c.read_multiline();
    return status;
}

}  // namespace

TEST(HeaderReplyForms, MissingHeadersAndWordsAfterAMessageId) {
    ZovoServer server;
    server.write_settings("hostname:" + news::HOST + "\nlocal.test 1 0\n");
    write_article(server.group_dir("local.test"), 1, BARE);
    write_article(server.group_dir("local.test"), 2, FULL);
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(c.command("GROUP local.test"), "211 2 1 2 local.test\r\n");

    const std::string id1 = news::msgid(1, 1);
    const std::string HDR = "225 Headers follow\r\n", XHDR = "221 from fields follow\r\n";
    const std::string over1 =
        "224 data follows\r\n0\t\ta@x \td1\t" + id1 + "\t\t" + std::to_string(BARE.size()) + "\t2\r\n.\r\n";
    const std::string bad = "501 Bad command use\r\n";
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        // A missing header: HDR has the number, a blank and the empty value;
        // XHDR keeps "(none)" (and an empty Subject, as it always wrote it).
        {"HDR references 1-2", HDR + "1 \r\n2 <r@x>\r\n.\r\n"},
        {"XHDR references 1-2", XHDR + "1 (none)\r\n2 <r@x>\r\n.\r\n"},
        {"HDR Subject 1-2", HDR + "1 \r\n2 second\r\n.\r\n"},
        {"HDR X-Extra 1-", HDR + "1 \r\n2 yes\r\n.\r\n"},
        {"XHDR X-Extra 1-", XHDR + "1 (none)\r\n2 yes\r\n.\r\n"},
        {"HDR references", HDR + "1 \r\n.\r\n"},
        {"HDR references " + id1, HDR + "0 \r\n.\r\n"},
        // A Message-ID is the last word of HDR and OVER; XHDR calls any
        // malformed line 500.
        {"HDR Subject " + id1 + " extra", bad},
        {"HDR Subject " + id1 + "\textra", bad},
        {"OVER " + id1 + " extra", bad},
        {"XOVER " + id1 + " 1-2", bad},
        {"XOVER < " + id1 + " extra", bad},
        {"XHDR subject " + id1 + " extra", "500 What?\r\n"},
        {"HDR From " + id1 + "  ", HDR + "0 a@x\r\n.\r\n"},
        {"OVER " + id1 + " ", over1},
        {"XOVER < " + id1, over1},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& k : cases)
            EXPECT_EQ(reply(c, k.command), k.expected) << k.command << " round " << round;
        // Keeps both overview lines for the second round.
        EXPECT_EQ(reply(c, "XOVER 1-2").substr(0, 18), "224 data follows\r\n");
    }
}
