// POST through the real server: what reaches the spool byte for byte, how
// articles are numbered, and every refusal.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

// Every case runs in clear, on the TLS port and after STARTTLS.
class Posting : public ::testing::TestWithParam<Transport> {
protected:
    void start(const std::string& extra = "") {
        serve_over(server, GetParam());
        server.write_settings(base_settings(extra));
        ASSERT_TRUE(server.start()) << server.console();
        connect(client);
    }
    void connect(NntpClient& c) {
        ASSERT_TRUE(c.connect(GetParam(), server));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    }
    std::string path(int number) { return article_path(server, "local.test", number); }

    ZovoServer server;
    NntpClient client;
};

// Body lines of increasing number, each len bytes with its CR LF.
std::string body_lines(int count, size_t len) {
    std::string body;
    for (int i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + ":";
        line += std::string(len - 2 - line.size(), static_cast<char>('a' + i % 26));
        body += line + "\r\n";
    }
    return body;
}

// The zone the server's Date line must carry now: the local offset in force.
std::string local_zone_now() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char zone[16];
    strftime(zone, sizeof zone, "%z", &local);
    return zone;
}

}  // namespace

// Header lines lose their trailing blanks, body lines keep them; the client's
// Message-ID goes and the server's comes first; a Date line is generated.
TEST_P(Posting, MinimalHeadersGetServerMessageIdAndGeneratedDate) {
    start();
    time_t before = time(nullptr);
    EXPECT_EQ(post(client,
                   "From: Al <al@test.example>  \r\n"
                   "Message-ID: <mine@client.example>\r\n"
                   "Subject: hello there \t \r\n"
                   "Newsgroups: local.test\r\n"
                   "\r\n"
                   "body keeps blanks  \r\n"
                   "..starts with a dot\r\n"),
              "240 article posted ok\r\n");
    time_t after = time(nullptr);

    StoredHead head;
    expect_consistent_head(path(1), &head);
    const std::string start_text = "Message-ID: " + msgid(TEST_ID, 1) +
                                   "\r\n"
                                   "From: Al <al@test.example>\r\n"
                                   "Subject: hello there \t\r\n"
                                   "Newsgroups: local.test\r\n";
    ASSERT_EQ(head.text.substr(0, start_text.size()), start_text);
    std::smatch m;
    std::string rest = head.text.substr(start_text.size());
    ASSERT_TRUE(std::regex_match(rest, m,
                                 std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                            "\\d\\d:\\d\\d:\\d\\d ([+-]\\d{4})\r\n\r\n"
                                            "body keeps blanks  \r\n\\.\\.starts with a dot\r\n")))
        << rest;
    EXPECT_EQ(m[3].str(), local_zone_now());
    EXPECT_EQ(head.date_offset, static_cast<int>(start_text.size()) + 6);
    EXPECT_EQ(head.lines, 3);
    EXPECT_EQ(head.text_end, head.bytes);
    EXPECT_GE(head.stored_time, before);
    EXPECT_LE(head.stored_time, after);
}

TEST_P(Posting, ClientDateIsKeptAndNoSecondDateAdded) {
    start();
    const std::string headers =
        "Newsgroups: local.test\r\nSubject: dated\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\n"
        "From: a@b\r\nReferences: <r1@x>\r\n <r2@x>\r\nMessage-ID: <drop@me>\r\n";
    ASSERT_EQ(post(client, headers + "\r\n"), "240 article posted ok\r\n");
    StoredHead head;
    expect_consistent_head(path(1), &head);
    EXPECT_EQ(head.text, "Message-ID: " + msgid(TEST_ID, 1) +
                             "\r\nNewsgroups: local.test\r\nSubject: dated\r\n"
                             "Date: Mon, 01 Jan 2024 00:00:00 +0000\r\nFrom: a@b\r\n"
                             "References: <r1@x>\r\n <r2@x>\r\n\r\n");
    EXPECT_EQ(head.ref_cont_lines, 1);
    EXPECT_EQ(head.lines, 1);
}

// The text area holds 2048 bytes: a text of exactly that size is complete in
// it; one byte more moves the last line to the file alone.
TEST_P(Posting, TextOfExactly2048BytesFitsAndOneMoreDoesNot) {
    start();
    const std::string headers =
        "From: a@b\r\nSubject: size\r\nNewsgroups: local.test\r\nDate: 1 Jan 2024\r\n";
    const size_t base = ("Message-ID: " + msgid(TEST_ID, 1) + "\r\n" + headers + "\r\n").size();
    // Lines of 50 bytes, then one line making up the rest exactly.
    std::string body = body_lines(30, 50);
    body += std::string(2048 - base - body.size() - 2, 'z') + "\r\n";

    ASSERT_EQ(post(client, headers + "\r\n" + body), "240 article posted ok\r\n");
    std::string longer = body;
    longer.insert(longer.size() - 2, "+");
    ASSERT_EQ(post(client, headers + "\r\n" + longer), "240 article posted ok\r\n");

    StoredHead fits, over;
    expect_consistent_head(path(1), &fits);
    expect_consistent_head(path(2), &over);
    EXPECT_EQ(fits.bytes, 2048);
    EXPECT_EQ(fits.text_end, 2048);
    EXPECT_EQ(fits.lines, 32);
    EXPECT_EQ(fits.text.substr(base), body);
    EXPECT_EQ(over.bytes, 2049);
    EXPECT_EQ(over.text_end, -1);
    EXPECT_EQ(over.lines, 32);
    EXPECT_EQ(over.text.substr(base), longer);
}

TEST_P(Posting, LongArticleIsStreamedToTheFileWhole) {
    // The default 5840-byte receive buffer makes loopback transfers crawl
    // (about 60 bytes per millisecond); the system's own size keeps this quick.
    start("io_priority:1\nsock_rcvbuf:0\n");
    // About 400 KB in lines of varying length, up to the longest allowed.
    std::string body;
    for (int i = 0; body.size() < 400 * 1024; ++i) {
        size_t len = 2 + (i * 37) % 1024;
        std::string line = std::to_string(i) + " ";
        line +=
            std::string(len > line.size() + 2 ? len - line.size() - 2 : 0, static_cast<char>('A' + i % 26));
        body += line + "\r\n";
    }
    const std::string headers = "From: big@test\r\nSubject: big\r\nNewsgroups: local.test\r\nDate: x\r\n";
    ASSERT_EQ(post(client, headers + "\r\n" + body), "240 article posted ok\r\n");
    StoredHead head;
    expect_consistent_head(path(1), &head);
    EXPECT_EQ(head.text, "Message-ID: " + msgid(TEST_ID, 1) + "\r\n" + headers + "\r\n" + body);
    EXPECT_EQ(head.text_end, -1);
    // The session goes on after the article.
    EXPECT_EQ(client.command("QUIT"), "205 good by\r\n");
}

// POST and the whole article in one send: the lines that arrive with the
// command are served from the receive buffer and stored the same.
TEST_P(Posting, PipelinedArticleIsStoredTheSame) {
    start("show_debug:1\n");
    const std::string text = simple_article("local.test", "pipe", "p@test", "one\r\ntwo\r\n");
    ASSERT_EQ(post(client, text), "240 article posted ok\r\n");
    client.send("POST\r\n" + text + ".\r\nQUIT\r\n");
    EXPECT_EQ(client.read_line().substr(0, 4), "340 ");
    EXPECT_EQ(client.read_line(), "240 article posted ok\r\n");
    EXPECT_EQ(client.read_line(), "205 good by\r\n");

    StoredHead first, second;
    expect_consistent_head(path(1), &first);
    expect_consistent_head(path(2), &second);
    // Equal apart from the number in the Message-ID and the Date line's time.
    auto normal = [](std::string t) {
        t = std::regex_replace(t, std::regex("<0001[0-9A-F]{8}@"), "<id@");
        return std::regex_replace(t, std::regex("Date: [^\r]*"), "Date: x");
    };
    EXPECT_EQ(normal(first.text), normal(second.text));
    EXPECT_EQ(first.bytes, second.bytes);

    // The post-ok trace reports a finite rate even for a post that took no
    // measurable time.
    ASSERT_TRUE(server.wait_console("post-ok"));
    std::string console = server.console();
    std::regex ok("post-ok (\\d+) (\\d+) ([0-9]+\\.[0-9]+)\n");
    int seen = 0;
    for (std::sregex_iterator it(console.begin(), console.end(), ok), end; it != end; ++it) {
        EXPECT_EQ((*it)[1].str(), "3");
        EXPECT_EQ((*it)[2].str(), std::to_string(first.bytes));
        ++seen;
    }
    EXPECT_EQ(seen, 2) << console;
    EXPECT_EQ(console.find("inf"), std::string::npos);
    EXPECT_EQ(console.find("nan"), std::string::npos);
}

// An empty group numbers its next article at low: after mess.max recorded
// 40, the posts get 41 and 42.
TEST_P(Posting, NumberingContinuesAfterRemovedArticles) {
    std::filesystem::create_directories(server.group_dir("local.test"));
    write_file(server.group_dir("local.test") + "/mess.max", "40");
    start();
    ASSERT_EQ(post(client, simple_article("local.test", "a")), "240 article posted ok\r\n");
    ASSERT_EQ(post(client, simple_article("local.test", "b")), "240 article posted ok\r\n");
    StoredHead head;
    expect_consistent_head(path(41), &head);
    EXPECT_EQ(head.text.substr(0, 38), "Message-ID: " + msgid(TEST_ID, 41) + "\r\n");
    expect_consistent_head(path(42), &head);
    EXPECT_EQ(head.text.substr(0, 38), "Message-ID: " + msgid(TEST_ID, 42) + "\r\n");
}

// A "." line in the header part ends the article: it is stored with the
// header it has and an empty body.
TEST_P(Posting, EndLineInsideHeaderStoresAnEmptyBody) {
    start();
    client.send("POST\r\nFrom: a@b\r\nSubject: short\r\nNewsgroups: local.test\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(client.read_line().substr(0, 4), "340 ");
    EXPECT_EQ(client.read_line(), "240 article posted ok\r\n");
    EXPECT_EQ(client.read_line(), "205 good by\r\n");
    StoredHead head;
    expect_consistent_head(path(1), &head);
    EXPECT_EQ(head.lines, 1);
    EXPECT_EQ(head.body_offset, head.bytes);
    EXPECT_EQ(head.text_end, head.bytes);
}

// Every refusal: the whole text is read first (so the next command is read
// from the right place), then "441 Post error."; nothing is stored and no
// number is used, so the valid post that follows each gets the next number.
TEST_P(Posting, RefusalsDrainTheTextStoreNothingAndUseNoNumber) {
    start();
    const std::string long_line(1500, 'L');
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"unknown group", simple_article("no.such.group", "x")},
        {"two groups joined by a comma", simple_article("local.test,control", "x")},
        {"no Newsgroups", "From: a@b\r\nSubject: x\r\n\r\nbody\r\n"},
        {"no From", "Subject: x\r\nNewsgroups: local.test\r\n\r\nbody\r\n"},
        {"no Subject", "From: a@b\r\nNewsgroups: local.test\r\n\r\nbody\r\n"},
        {"Control other than cancel", "Control: newgroup x\r\n" + simple_article("local.test", "x")},
        {"header part over 2048 bytes", "X-1: " + std::string(1000, 'h') +
                                            "\r\nX-2: " + std::string(1000, 'h') + "\r\n" +
                                            simple_article("local.test", "x")},
        {"over-long header line", "X-Long: " + long_line + "\r\n" + simple_article("local.test", "x")},
        {"over-long line in the first part of the body",
         simple_article("local.test", "x", "a@b", "ok\r\n" + long_line + "\r\nmore\r\n")},
        // The character after the 1024th of a long line is no line start: a
        // "." there must not end the article early.
        {"over-long line whose rest is a dot",
         simple_article("local.test", "x", "a@b", std::string(1024, 'd') + ".\r\nstill body\r\n")},
    };
    int number = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(post(client, c.text), "441 Post error.\r\n") << c.what;
        ++number;
        EXPECT_EQ(post(client, simple_article("local.test", "ok " + std::to_string(number))),
                  "240 article posted ok\r\n")
            << "after: " << c.what;
        StoredHead head;
        expect_consistent_head(path(number), &head);
        EXPECT_NE(head.text.find("Subject: ok " + std::to_string(number) + "\r\n"), std::string::npos)
            << c.what;
    }
    EXPECT_FALSE(path_exists(path(number + 1)));
    EXPECT_FALSE(path_exists(article_path(server, "control", 1)));
}

// A group directory that vanished: the file cannot be created; the client
// gets one 441 after its text, nothing is left behind, the group does not
// count the lost articles, and the session goes on.
TEST_P(Posting, StoreFailureAnswers441AndLeavesNothing) {
    start();
    ASSERT_EQ(post(client, simple_article("local.test", "first")), "240 article posted ok\r\n");
    ASSERT_EQ(system(("rm -rf '" + server.group_dir("local.test") + "'").c_str()), 0);
    std::string big = body_lines(100, 60);  // longer than the text area
    EXPECT_EQ(post(client, simple_article("local.test", "lost", "a@b", big)), "441 Post error.\r\n");
    EXPECT_EQ(post(client, simple_article("local.test", "lost too")), "441 Post error.\r\n");
    // The failed posts used numbers 2 and 3 but count no article.
    EXPECT_EQ(client.command("GROUP local.test"), "211 1 1 3 local.test\r\n");
    EXPECT_EQ(client.command("QUIT"), "205 good by\r\n");
    EXPECT_FALSE(path_exists(server.group_dir("local.test")));
}

// A connection lost in the streamed part of the body: the partial article is
// removed, a post-ng trace is written, and no reply is sent.
TEST_P(Posting, BrokenSecondPartRemovesTheArticle) {
    start("show_debug:1\n");
    ASSERT_EQ(client.command("POST").substr(0, 4), "340 ");
    client.send(simple_article("local.test", "cut", "a@b", body_lines(100, 60)));
    ASSERT_TRUE(wait_path(path(1), true));
    client.close();
    EXPECT_TRUE(server.wait_console("post-ng")) << server.console();
    EXPECT_TRUE(wait_path(path(1), false));

    EXPECT_TRUE(server.running());
}

// An over-long line after the first 2048 bytes of text is refused as one in
// the first part is: the text is read to its end, the client gets 441 after
// it, the partly written article is gone and never listed, and the session
// reads its next command from where the article ended.
TEST_P(Posting, OverLongLineInTheStreamedPartIsRefusedAfterTheText) {
    start();
    const std::string head_part = body_lines(50, 60);  // past the text area
    struct Case {
        const char* what;
        std::string tail;
    } cases[] = {
        {"long line in the middle", std::string(2000, 'x') + "\r\nmore\r\n"},
        {"long line last", std::string(1500, 'y') + "\r\n"},
        // The rest of the line after its 1024th byte is no line start.
        {"long line whose rest is a dot", std::string(1024, 'z') + ".\r\nstill body\r\n"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++number;  // the refused article used its number
        EXPECT_EQ(post(client, simple_article("local.test", "long", "a@b", head_part + c.tail)),
                  "441 Post error.\r\n");
        EXPECT_FALSE(path_exists(path(number)));
        ++number;
        EXPECT_EQ(post(client, simple_article("local.test", "after " + std::to_string(number))),
                  "240 article posted ok\r\n");
        EXPECT_TRUE(path_exists(path(number)));
    }
    client.send("LISTGROUP local.test\r\n");
    EXPECT_EQ(client.read_multiline(), "211 list of article numbers follow\r\n2\r\n4\r\n6\r\n.\r\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, Posting,
                         ::testing::Values(Transport::clear, Transport::tls, Transport::starttls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
    return transport_name(info.param);
});
