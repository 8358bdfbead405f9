// Faults from outside the protocol, each bounded in time: the server killed
// while clients post, a file-size limit that makes writes fail in the middle
// of a post, and a spool holding things that are not articles.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

// TCP_NODELAY, so that reading hundreds of articles back does not wait on
// delayed acknowledgements.
const std::string SETTINGS = "hostname:" + HOST + "\nsock_nagle:0\nlocal.test 1 0\nlocal.gap 2 0\n";
constexpr int GAP_ID = 0x2;
constexpr int HUGE_NUMBER = 2000000000;

void connect(NntpClient& c, const ZovoServer& server) {
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
}

// An article that carries its own Date, so the server stores exactly the
// posted text behind its Message-ID line.
std::string posted_article(const std::string& subject, size_t body_bytes) {
    std::string body;
    for (int i = 0; body.size() < body_bytes; ++i)
        body += "line " + std::to_string(i) + " of " + subject + "\r\n";
    return "From: poster@test.example\r\nSubject: " + subject +
           "\r\nNewsgroups: local.test\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n" + body;
}

std::string article_reply(int group_id, int number, const std::string& stored) {
    return "220 " + std::to_string(number) + " " + msgid(group_id, number) + " article\r\nPath: " + HOST +
           "\r\n" + stored + "\r\n.\r\n";
}

// The article numbers LISTGROUP lists.
std::vector<int> listed_numbers(NntpClient& c, const std::string& group) {
    c.send("LISTGROUP " + group + "\r\n");
    std::string reply = c.read_multiline();
    std::vector<int> numbers;
    size_t pos = reply.find("\r\n");
    if (pos == std::string::npos) return numbers;
    for (pos += 2; pos < reply.size() && reply.compare(pos, 3, ".\r\n") != 0;) {
        size_t end = reply.find("\r\n", pos);
        numbers.push_back(std::stoi(reply.substr(pos, end - pos)));
        pos = end + 2;
    }
    return numbers;
}

// A multi-line reply is well-formed when it is CR LF lines without a lone CR
// or LF and without NUL, ending in the line "." (read_multiline stops at the
// first such line, so a premature one shows in the replies after it).
::testing::AssertionResult well_formed(const std::string& reply) {
    if (reply.size() < 3 || reply.compare(reply.size() - 3, 3, ".\r\n") != 0)
        return ::testing::AssertionFailure() << "no end line: " << reply.substr(0, 200);
    for (size_t i = 0; i < reply.size(); ++i) {
        char c = reply[i];
        if (c == '\0' || (c == '\r' && (i + 1 == reply.size() || reply[i + 1] != '\n')) ||
            (c == '\n' && (i == 0 || reply[i - 1] != '\r')))
            return ::testing::AssertionFailure() << "stray byte " << int(c) << " at " << i;
    }
    return ::testing::AssertionSuccess();
}

// Every overview line has its eight fields: exactly seven TABs.
::testing::AssertionResult overview_fields(const std::string& reply) {
    size_t pos = reply.find("\r\n") + 2;
    while (pos < reply.size() && reply.compare(pos, 3, ".\r\n") != 0) {
        size_t end = reply.find("\r\n", pos);
        std::string line = reply.substr(pos, end - pos);
        if (std::count(line.begin(), line.end(), '\t') != 7)
            return ::testing::AssertionFailure() << "overview line: " << line;
        pos = end + 2;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Several clients post long and short articles while the server is killed
// with SIGKILL at a random moment, a few times over the same spool. After the
// last restart every article that was answered 240 reads back byte for byte,
// exactly once, and everything listed is a whole article some client sent
// (one whose 240 was lost with the process may be there too; a half-written
// one never is).
TEST(Faults, KilledWhilePostingKeepsEveryAcknowledgedArticleWhole) {
    ZovoServer server;
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    std::mutex mu;
    std::map<std::string, std::string> sent;  // Subject -> posted text
    std::set<std::string> acknowledged;
    constexpr int ROUNDS = 4, CLIENTS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        server.take_new_port();
        server.write_settings(SETTINGS);
        ASSERT_TRUE(server.start()) << server.console();
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int id = 0; id < CLIENTS; ++id) {
            clients.emplace_back([&, id] {
                NntpClient c;
                if (!c.connect(server.port()) || c.read_line().substr(0, 4) != "200 ") return;
                for (int n = 0; n < 100 && !stop; ++n) {
                    std::string subject =
                        "r" + std::to_string(round) + " c" + std::to_string(id) + " n" + std::to_string(n);
                    // Every third article is longer than the record's text area.
                    std::string text = posted_article(subject, n % 3 == 0 ? 6000 : 200);
                    {
                        std::lock_guard<std::mutex> guard(mu);
                        sent[subject] = text;
                    }
                    if (post(c, text) != "240 article posted ok\r\n") return;
                    std::lock_guard<std::mutex> guard(mu);
                    acknowledged.insert(subject);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 350));
        server.kill_now();
        stop = true;
        for (std::thread& t : clients) t.join();
    }

    server.take_new_port();
    server.write_settings(SETTINGS);
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient reader;
    connect(reader, server);
    std::set<std::string> seen;
    std::vector<int> numbers = listed_numbers(reader, "local.test");
    for (int number : numbers) {
        std::string reply = reader.command("ARTICLE " + std::to_string(number));
        ASSERT_EQ(reply.substr(0, 4), "220 ") << number;
        reply += reader.read_multiline();
        size_t at = reply.find("\r\nSubject: ");
        ASSERT_NE(at, std::string::npos) << number;
        std::string subject = reply.substr(at + 11, reply.find("\r\n", at + 11) - at - 11);
        ASSERT_TRUE(sent.count(subject)) << "listed but never sent: " << subject;
        EXPECT_TRUE(seen.insert(subject).second) << "listed twice: " << subject;
        EXPECT_EQ(reply, article_reply(TEST_ID, number,
                                       "Message-ID: " + msgid(TEST_ID, number) + "\r\n" + sent[subject]));
    }
    for (const std::string& subject : acknowledged)
        EXPECT_TRUE(seen.count(subject)) << "acknowledged but lost: " << subject;
    EXPECT_GT(acknowledged.size(), 0u);
    reader.send("XOVER 1-\r\n");
    std::string overview = reader.read_multiline();
    EXPECT_EQ(static_cast<size_t>(std::count(overview.begin(), overview.end(), '\n')), numbers.size() + 2);
}

// A file-size limit on the server makes the write of a long article fail
// part-way: the client gets 441 after its text, nothing partial is left or
// listed, the process lives on, and reads and small posts are still served.
TEST(Faults, WritesFailingMidPostAnswer441AndLeaveNothing) {
    ZovoServer server;
    server.write_settings(SETTINGS);
    ASSERT_TRUE(server.start()) << server.console();
    struct rlimit limit = {16384, 16384};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

    NntpClient c;
    connect(c, server);
    const std::string small = posted_article("small", 200);
    ASSERT_EQ(post(c, small), "240 article posted ok\r\n");
    for (size_t body : {20000, 100000}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post(c, posted_article("too long", body)), "441 Post error.\r\n");
    }
    EXPECT_FALSE(path_exists(article_path(server, "local.test", 2)));
    EXPECT_FALSE(path_exists(article_path(server, "local.test", 3)));
    const std::string after = posted_article("after", 3000);  // still under the limit
    EXPECT_EQ(post(c, after), "240 article posted ok\r\n");

    EXPECT_EQ(listed_numbers(c, "local.test"), (std::vector<int>{1, 4}));
    c.send("ARTICLE 1\r\n");
    EXPECT_EQ(c.read_multiline(),
              article_reply(TEST_ID, 1, "Message-ID: " + msgid(TEST_ID, 1) + "\r\n" + small));
    c.send("ARTICLE 4\r\n");
    EXPECT_EQ(c.read_multiline(),
              article_reply(TEST_ID, 4, "Message-ID: " + msgid(TEST_ID, 4) + "\r\n" + after));
    EXPECT_TRUE(server.running());
}

// A group directory holding a FIFO, a link and a directory with article
// numbers for names, an article whose header part was overwritten, and an
// article numbered 2000000000: the server starts (warning about the numbers
// near their limit) and every command answers at once and well-formed. The
// FIFO is never opened: a plain open of it would wait for a writer forever.
TEST(Faults, HostileSpoolIsAnsweredPromptlyAndWellFormed) {
    ZovoServer server;
    server.write_settings(SETTINGS);
    const std::string dir = server.group_dir("local.test");
    auto text_of = [](int group_id, int number) {
        return article_text(msgid(group_id, number),
                            "From: a@test.example\r\nSubject: s" + std::to_string(number) + "\r\nDate: d\r\n",
                            "body " + std::to_string(number) + "\r\n");
    };
    for (int n : {1, 2, HUGE_NUMBER}) write_article(dir, n, text_of(TEST_ID, n));
    std::string damaged = article_file_bytes(text_of(TEST_ID, 3));
    damaged.replace(damaged.find("\r\n\r\n"), 4, "\x01\r\tX");  // the header part's end overwritten
    write_file(dir + "/3", damaged);
    ASSERT_EQ(mkfifo((dir + "/4").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir + "/1").c_str(), (dir + "/5").c_str()), 0);
    std::filesystem::create_directories(dir + "/6");
    for (int n : {1, HUGE_NUMBER}) write_article(server.group_dir("local.gap"), n, text_of(GAP_ID, n));
    ASSERT_TRUE(server.start()) << server.console();
    EXPECT_TRUE(server.wait_console("article numbers have reached 2000000000")) << server.console();

    NntpClient c;
    connect(c, server);
    const std::string huge = std::to_string(HUGE_NUMBER);
    auto stat_line = [](int number) {
        return "223 " + std::to_string(number) + " " + msgid(TEST_ID, number) +
               " Article retrieved; request text separately.\r\n";
    };
    struct Case {
        const char* command;
        std::string reply;  // the whole reply
    } cases[] = {
        {"GROUP local.test", "211 4 1 " + huge + " local.test\r\n"},
        {"LISTGROUP", "211 list of article numbers follow\r\n1\r\n2\r\n" + huge + "\r\n.\r\n"},
        {"NEXT", stat_line(2)},
        {"NEXT", stat_line(HUGE_NUMBER)},
        {"NEXT", "421 No next to retrieve.\r\n"},
        {"LAST", stat_line(2)},
        {"LAST", stat_line(1)},
        {"LAST", "422 No previous to retrieve.\r\n"},
        {"XHDR subject 1-", "221 from fields follow\r\n1 s1\r\n2 s2\r\n" + huge + " s" + huge + "\r\n.\r\n"},
        {"XHDR from 3-1999999999", "221 from fields follow\r\n.\r\n"},
        {"XOVER 3-6", "224 data follows\r\n.\r\n"},
        {"ARTICLE 3", "423 Bad article number.\r\n"},
        {"HEAD 3", "423 Bad article number.\r\n"},
        {"BODY 4", "423 Bad article number.\r\n"},
        {"ARTICLE 5", "423 Bad article number.\r\n"},
        {"STAT 6", "423 Bad article number.\r\n"},
        {"HEAD <000100000004@x>", "430 No such article\r\n"},
        {"STAT 2147483647", "423 Bad article number.\r\n"},
        {"STAT 2000000000", stat_line(HUGE_NUMBER)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        auto start = std::chrono::steady_clock::now();
        c.send(std::string(k.command) + "\r\n");
        bool multi = k.reply.size() > 3 && k.reply.compare(k.reply.size() - 5, 5, "\r\n.\r\n") == 0;
        std::string reply = c.read_line(3000);
        if (multi && reply == k.reply.substr(0, reply.size())) reply += c.read_multiline(3000);
        EXPECT_EQ(reply, k.reply);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }

    c.send("XOVER 1-\r\n");
    std::string overview = c.read_multiline(3000);
    EXPECT_TRUE(well_formed(overview));
    EXPECT_TRUE(overview_fields(overview));
    EXPECT_EQ(std::count(overview.begin(), overview.end(), '\n'), 5);
    c.send("HEAD " + huge + "\r\n");
    std::string head = c.read_multiline(3000);
    EXPECT_TRUE(well_formed(head));
    EXPECT_NE(head.find("\r\nSubject: s" + huge + "\r\n"), std::string::npos) << head;

    // Posting continues above the stray number; the cancel of the lowest
    // article before a gap of two billion moves low over it at once.
    EXPECT_EQ(post(c, simple_article("local.test", "next")), "240 article posted ok\r\n");
    EXPECT_EQ(c.command("GROUP local.test"), "211 5 1 2000000001 local.test\r\n");
    EXPECT_EQ(post(c, "Control: cancel " + msgid(GAP_ID, 1) + "\r\n" + simple_article("local.gap", "c")),
              "240 article posted ok\r\n");
    EXPECT_EQ(c.command("GROUP local.gap"), "211 1 " + huge + " " + huge + " local.gap\r\n");
    EXPECT_EQ(c.command("QUIT"), "205 good by\r\n");
    struct stat st;
    EXPECT_TRUE(lstat((dir + "/4").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}
