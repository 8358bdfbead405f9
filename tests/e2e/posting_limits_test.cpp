// The posting limits through the real server, as a table: the setting, what
// the client posts (from where, as whom), the reply, which articles are then
// on disk, and whether the connection stays. 127.0.0.2 and 127.0.0.3 are
// other hosts to the server; only 127.0.0.1 is its own machine.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

const std::string HEADER = simple_article("local.test", "limits", "poster@test.example", "");
const std::string POSTED = "240 article posted ok\r\n";
const std::string REFUSED = "441 Post error.\r\n";

// A body of exactly bytes bytes (at least 2): lines of up to 100 bytes, each
// with its CR LF, none beginning with a dot.
std::string body_of(size_t bytes) {
    std::string body;
    while (bytes - body.size() >= 102) {
        std::string line(98, 'b');
        line[0] = static_cast<char>('0' + body.size() / 100 % 10);
        body += line + "\r\n";
    }
    body += std::string(bytes - body.size() - 2, 'e') + "\r\n";
    return body;
}

std::string article(size_t body_bytes) { return HEADER + body_of(body_bytes); }

// A cancel of article number of local.test, from the From the table's posts use.
std::string cancel(int number) {
    return "Control: cancel " + msgid(TEST_ID, number) +
           "\r\nFrom: poster@test.example\r\nSubject: cmsg cancel\r\nNewsgroups: local.test\r\n\r\n";
}

struct Step {
    const char* source;  // client address; null: 127.0.0.1
    const char* user;    // confirmed user; null: none
    std::string text;    // the article, without its "." line
    std::string reply;
    std::set<int> on_disk;  // the numbers of local.test with a file afterwards
    bool stays;             // the connection takes another command afterwards
};

struct Case {
    const char* what;
    std::string settings;
    std::vector<Step> steps;
};

std::set<int> stored_numbers(const ZovoServer& server) {
    std::set<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator(server.group_dir("local.test"))) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) numbers.insert(std::stoi(name));
    }
    return numbers;
}

std::string describe(const std::set<int>& numbers) {
    std::string text;
    for (int n : numbers) text += std::to_string(n) + " ";
    return "{ " + text + "}";
}

void run_step(const ZovoServer& server, const Case& c, size_t index) {
    const Step& step = c.steps[index];
    const std::string where = std::string(c.what) + ", step " + std::to_string(index + 1);
    NntpClient client;
    ASSERT_TRUE(client.connect(server.port(), step.source)) << where;
    ASSERT_EQ(client.read_line().substr(0, 4), "200 ") << where;
    if (step.user) {
        ASSERT_EQ(client.command(std::string("AUTHINFO USER ") + step.user), "381 PASS required\r\n") << where;
        ASSERT_EQ(client.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n") << where;
    }
    EXPECT_EQ(post(client, step.text), step.reply) << where;
    if (step.stays) {
        EXPECT_EQ(client.command("GROUP local.test").substr(0, 4), "211 ") << where;
    } else {
        EXPECT_TRUE(client.wait_closed(5000)) << where;
    }
    EXPECT_EQ(describe(stored_numbers(server)), describe(step.on_disk)) << where;
}

TEST(PostingLimits, table) {
    const std::string users = "pass: carol secret\npass: dave secret\n";
    // An article of 1,000,000 bytes as the client sends it (without its "."
    // line): its body is that less the header lines.
    const size_t million_body = 1000000 - HEADER.size();
    const Case cases[] = {
        {"max_article 3000 (the body past the text area)",
         "max_article:3000\n",
         {
             {"127.0.0.2", nullptr, article(2999), POSTED, {1}, true},
             {"127.0.0.2", nullptr, article(3000), POSTED, {1, 2}, true},
             // Refused after its number was taken: number 3 stays used.
             {"127.0.0.2", nullptr, article(3001), REFUSED, {1, 2}, false},
             {nullptr, nullptr, article(10), POSTED, {1, 2, 4}, true},
         }},
        {"max_article 500 (the body within the text area)",
         "max_article:500\n",
         {
             {nullptr, nullptr, article(500), POSTED, {1}, true},
             // Refused before a number was taken.
             {nullptr, nullptr, article(501), REFUSED, {1}, false},
             {nullptr, nullptr, article(10), POSTED, {1, 2}, true},
             // A control message is held to it too.
             {nullptr, nullptr, cancel(1) + body_of(600), REFUSED, {1, 2}, false},
         }},
        {"max_article 1000000: an article of a million bytes",
         "max_article:1000000\n",
         {
             {"127.0.0.2", nullptr, HEADER + body_of(million_body), POSTED, {1}, true},
             {"127.0.0.2", nullptr, article(1000001), REFUSED, {1}, false},
         }},
        {"max_article 0: no limit",
         "",
         {
             {"127.0.0.2", nullptr, article(3000000), POSTED, {1}, true},
         }},
        {"post_rate 2 from another host; cancels count; refused texts are read to their end",
         "post_rate:2\n",
         {
             {"127.0.0.2", nullptr, article(10), POSTED, {1}, true},
             {"127.0.0.2", nullptr, cancel(1), POSTED, {}, true},
             {"127.0.0.2", nullptr, article(5000), REFUSED, {}, true},
             // Another host has its own count.
             {"127.0.0.3", nullptr, article(10), POSTED, {2}, true},
         }},
        {"post_rate 1 from this machine: not limited",
         "post_rate:1\n",
         {
             {nullptr, nullptr, article(10), POSTED, {1}, true},
             {nullptr, nullptr, article(10), POSTED, {1, 2}, true},
             {nullptr, nullptr, article(10), POSTED, {1, 2, 3}, true},
         }},
        {"post_rate 2 per user, whatever the address",
         users + "post_rate:2\n",
         {
             {"127.0.0.2", "carol", article(10), POSTED, {1}, true},
             {"127.0.0.3", "carol", article(10), POSTED, {1, 2}, true},
             {"127.0.0.3", "carol", article(10), REFUSED, {1, 2}, true},
             // The address was not counted for the refused post: .3 has one left.
             {"127.0.0.3", "dave", article(10), POSTED, {1, 2, 3}, true},
             {"127.0.0.3", "dave", article(10), REFUSED, {1, 2, 3}, true},
         }},
        {"post_rate and max_article: a refused text past max_article is not read on",
         "post_rate:1\nmax_article:3000\n",
         {
             {"127.0.0.2", nullptr, article(10), POSTED, {1}, true},
             {"127.0.0.2", nullptr, article(3000), REFUSED, {1}, true},
             {"127.0.0.2", nullptr, article(3001), REFUSED, {1}, false},
         }},
    };
    for (const Case& c : cases) {
        ZovoServer server;
        server.write_settings(base_settings(c.settings));
        ASSERT_TRUE(server.start()) << server.console();
        for (size_t i = 0; i < c.steps.size(); ++i) run_step(server, c, i);
    }
}

// What the stored file holds when the body is exactly at the limit: the
// whole body, so the limit counts it as stored.
TEST(PostingLimits, a_body_at_the_limit_is_stored_whole) {
    ZovoServer server;
    server.write_settings(base_settings("max_article:3000\n"));
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    const std::string body = body_of(3000);
    ASSERT_EQ(post(c, HEADER + body), POSTED);
    const std::string file = read_file(article_path(server, "local.test", 1));
    ASSERT_GT(file.size(), body.size());
    EXPECT_EQ(file.substr(file.size() - body.size()), body);
}

// A text far past max_article is not read to its end: the server answers
// and closes while the client is still sending, long before the 64 MB could
// have been taken in; the reply still reaches the client. The refusal is
// traced at level 1.
TEST(PostingLimits, an_endless_text_is_cut_off_after_the_reply) {
    ZovoServer server;
    server.write_settings(base_settings("max_article:100000\nshow_debug:1\n"));
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port(), "127.0.0.2"));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(c.command("POST").substr(0, 4), "340 ");
    const std::string chunk = body_of(1 << 20);
    std::string start = HEADER + chunk;
    size_t sent = 0;
    bool cut = false;
    for (int i = 0; i < 64 && !cut; ++i) {
        const std::string& bytes = i == 0 ? start : chunk;
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(c.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                cut = true;
                break;
            }
            done += static_cast<size_t>(n);
            sent += static_cast<size_t>(n);
        }
    }
    EXPECT_TRUE(cut) << sent << " bytes were sent";
    EXPECT_LT(sent, 32u << 20);
    EXPECT_EQ(c.read_line(), REFUSED);
    EXPECT_TRUE(c.wait_closed(5000));
    EXPECT_TRUE(stored_numbers(server).empty());
    EXPECT_TRUE(server.wait_console("post-too-long"));
}

// A post over the rate is traced at level 1.
TEST(PostingLimits, a_post_over_the_rate_is_traced) {
    ZovoServer server;
    server.write_settings(base_settings("post_rate:1\nshow_debug:1\n"));
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port(), "127.0.0.2"));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(post(c, article(10)), POSTED);
    ASSERT_EQ(post(c, article(10)), REFUSED);
    EXPECT_TRUE(server.wait_console("post-rate"));
}

}  // namespace
