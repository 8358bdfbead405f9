// The header cache under pressure, through the real server: requests that
// find every entry held are told to try again (never that the article is
// missing, never a short listing), and many sessions missing the cache at
// once, with a cancel and a restart in between, still get every article byte
// for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

const std::string TRY_LATER = "403 server busy, try again later\r\n";

// A text whose body is about body_size bytes of lines that differ per article.
std::string text_of(int number, size_t body_size) {
    std::string body;
    for (int i = 0; body.size() < body_size; ++i)
        body += "article " + std::to_string(number) + " line " + std::to_string(i) + " of its body\r\n";
    return article_text(
        msgid(TEST_ID, number),
        "From: a@b.example\r\nSubject: s" + std::to_string(number) + "\r\nNewsgroups: local.test\r\n", body);
}

std::string article_reply(int number, const std::string& text) {
    return "220 " + std::to_string(number) + " " + msgid(TEST_ID, number) + " article\r\nPath: " + HOST +
           "\r\n" + text + "\r\n.\r\n";
}

// The lock count the greeting shows with show_cache set ("[1st 2st hit fail lock]").
int locks_held(int port) {
    NntpClient probe;
    if (!probe.connect(port)) return -1;
    std::string greeting = probe.read_line();
    int a, b, c, d, locks;
    size_t open = greeting.rfind('[');
    if (open == std::string::npos ||
        sscanf(greeting.c_str() + open, "[%d %d %d %d %d]", &a, &b, &c, &d, &locks) != 5)
        return -1;
    return locks;
}

// The cache counters the greeting shows with show_cache set:
// {1st, 2st, hit, fail, lock}, or empty.
std::vector<int> cache_counts(int port) {
    NntpClient probe;
    if (!probe.connect(port)) return {};
    std::string greeting = probe.read_line();
    std::vector<int> v(5);
    size_t open = greeting.rfind('[');
    if (open == std::string::npos ||
        sscanf(greeting.c_str() + open, "[%d %d %d %d %d]", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5)
        return {};
    return v;
}

bool wait_locks(int port, int want) {
    for (int i = 0; i < 200; ++i) {
        if (locks_held(port) == want) return true;
        usleep(25 * 1000);
    }
    return false;
}

TEST(CachePressure, requests_that_find_every_entry_held_are_told_to_try_again) {
    ZovoServer server;
    server.write_settings(base_settings("show_cache:1\ncache_size:10 10 10\n"));
    for (int n = 1; n <= 5; ++n) write_article(server.group_dir("local.test"), n, text_of(n, 100));
    ASSERT_TRUE(server.start()) << server.console();

    // Thirty posters each stop half-way through a long body: each holds the
    // entry of the article it is storing, which fills the cache of 30.
    std::string first_part = simple_article("local.test", "held", "p@test.example", "");
    for (size_t i = 0; i < 3000; i += 100) first_part += std::string(98, 'x') + "\r\n";
    std::vector<std::unique_ptr<NntpClient>> posters;
    for (int i = 0; i < 30; ++i) {
        posters.push_back(std::make_unique<NntpClient>());
        ASSERT_TRUE(posters.back()->connect(server.port()));
        ASSERT_EQ(posters.back()->read_line().substr(0, 4), "200 ");
        ASSERT_EQ(posters.back()->command("POST").substr(0, 4), "340 ");
        posters.back()->send(first_part);
    }
    ASSERT_TRUE(wait_locks(server.port(), 30)) << server.console();

    NntpClient reader;
    ASSERT_TRUE(reader.connect(server.port()));
    ASSERT_EQ(reader.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(reader.command("GROUP local.test"), "211 35 1 35 local.test\r\n");
    struct Case {
        std::string command;
        std::string reply;
    } cases[] = {
        {"ARTICLE 3", TRY_LATER},
        {"HEAD 3", TRY_LATER},
        {"BODY 3", TRY_LATER},
        {"STAT 3", TRY_LATER},
        {"ARTICLE " + msgid(TEST_ID, 2), TRY_LATER},
        {"ARTICLE", TRY_LATER},
        {"STAT", TRY_LATER},
        {"NEXT", TRY_LATER},
        {"LAST", TRY_LATER},
        {"XOVER", TRY_LATER},
        {"XOVER 1-5", TRY_LATER},
        {"XHDR subject 1-5", TRY_LATER},
        {"LISTGROUP local.test", TRY_LATER},
        // Numbers outside the group are still plainly missing.
        {"ARTICLE 99", "423 Bad article number.\r\n"},
        {"ARTICLE " + msgid(TEST_ID, 99), "430 No such article\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(reader.command(c.command), c.reply) << c.command;
    // A post that cannot get an entry is refused as before.
    NntpClient late;
    ASSERT_TRUE(late.connect(server.port()));
    ASSERT_EQ(late.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(post(late, simple_article("local.test", "late")), "441 Post error.\r\n");

    // Once the posters finish, the same requests are served in full.
    for (auto& p : posters) {
        p->send(".\r\n");
        EXPECT_EQ(p->read_line(), "240 article posted ok\r\n");
    }
    EXPECT_EQ(reader.command("ARTICLE 3"), "220 3 " + msgid(TEST_ID, 3) + " article\r\n");
    std::string rest = reader.read_multiline();
    EXPECT_EQ("220 3 " + msgid(TEST_ID, 3) + " article\r\n" + rest, article_reply(3, text_of(3, 100)));
    EXPECT_EQ(reader.command("XOVER 1-5"), "224 data follows\r\n");
    std::string listing = reader.read_multiline();
    size_t lines = 0;
    for (char ch : listing) lines += ch == '\n';
    EXPECT_EQ(lines, 6u) << listing;  // five articles and the "." line
    EXPECT_TRUE(wait_locks(server.port(), 0));
}

// Readers that miss the cache all the time (it holds 30 of 60 articles), some
// asking for the same articles at the same moment and some for others, while
// three articles are cancelled and the server restarts. Every reply is the
// stored article byte for byte, or (for a cancelled one) "no such article";
// a session cut by the restart connects again. Run under ThreadSanitizer as
// well, which watches the file reads made outside the store lock.
// A group of long articles larger than the cache: every ARTICLE or BODY
// that misses reads the file once for head and text together, and the
// reply is the stored text byte for byte; HEAD and BODY right after are
// answered from the entry the miss filled.
TEST(CachePressure, long_articles_past_the_cache_read_back_exact_bytes_and_fill_it) {
    ZovoServer server;
    server.write_settings(base_settings("show_cache:1\ncache_size:10 10 10\n"));
    const int ARTICLES = 45;
    std::vector<std::string> texts(ARTICLES + 1);
    for (int n = 1; n <= ARTICLES; ++n) {
        texts[n] = text_of(n, 2000 + 150 * static_cast<size_t>(n));  // 2.1 to 8.8 KB
        write_article(server.group_dir("local.test"), n, texts[n]);
    }
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(c.command("GROUP local.test").substr(0, 4), "211 ");
    auto expect_reply = [&](const std::string& command, const std::string& want) {
        std::string status = c.command(command);
        ASSERT_FALSE(status.empty()) << command;
        EXPECT_EQ(status + c.read_bytes(want.size() - std::min(want.size(), status.size())), want) << command;
    };
    for (int round = 0; round < 2; ++round) {
        for (int n = 1; n <= ARTICLES; ++n) {
            const std::string& text = texts[n];
            const size_t body = text.find("\r\n\r\n") + 4;
            const std::string id = msgid(TEST_ID, n);
            const std::string number = std::to_string(n);
            if (n % 2 == 0) {
                expect_reply("ARTICLE " + number, article_reply(n, text));
                expect_reply("BODY " + id,
                             "222 " + number + " " + id + "\r\n" + text.substr(body) + "\r\n.\r\n");
            } else {
                expect_reply("BODY " + number,
                             "222 " + number + " " + id + "\r\n" + text.substr(body) + "\r\n.\r\n");
                expect_reply("ARTICLE " + id, article_reply(n, text));
            }
            expect_reply("HEAD " + number, "221 " + number + " " + id + "\r\nPath: " + HOST + "\r\n" +
                                               text.substr(0, body - 2) + ".\r\n");
        }
    }
    // Each round missed once per article (the cache holds 30 of the 45) and
    // hit twice.
    std::vector<int> counts = cache_counts(server.port());
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_EQ(counts[3], 2 * ARTICLES);
    EXPECT_EQ(counts[2], 4 * ARTICLES);
    EXPECT_EQ(counts[4], 0);
}

TEST(CachePressure, parallel_misses_with_a_cancel_and_a_restart_read_back_exact_bytes) {
    ZovoServer server;
    const std::string log = server.dir() + "/zovo.log";  // gets the ReSTART line
    server.write_settings(base_settings("show_cache:1\ncache_size:10 10 10\nlogfile:" + log + "\n"));
    const int ARTICLES = 60;
    std::vector<std::string> texts(ARTICLES + 1);
    for (int n = 1; n <= ARTICLES; ++n) {
        // Every fourth article is longer than the record and is streamed.
        texts[n] = text_of(n, n % 4 == 0 ? 6000 : 300);
        write_article(server.group_dir("local.test"), n, texts[n]);
    }
    ASSERT_TRUE(server.start()) << server.console();
    const std::set<int> cancelled = {7, 20, 33};

    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::vector<std::string> faults(6);
    auto reader = [&](int id) {
        // Readers 0-2 share one sequence, so they ask for the same article
        // at about the same time; the others each have their own.
        std::mt19937 rng(id < 3 ? 1 : 100 + id);
        std::uniform_int_distribution<int> pick(1, ARTICLES);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < deadline && faults[id].empty()) {
            NntpClient c;
            if (!c.connect(server.port()) || c.read_line().substr(0, 4) != "200 ") {
                usleep(20 * 1000);  // the restart closes new connections for a moment
                continue;
            }
            if (c.command("GROUP local.test").substr(0, 4) != "211 ") continue;
            while (!stop && faults[id].empty()) {
                int n = pick(rng);
                std::string status = c.command("ARTICLE " + std::to_string(n));
                if (status.empty()) break;  // cut off by the restart
                if (status.rfind("220 ", 0) == 0) {
                    std::string want = article_reply(n, texts[n]);
                    std::string got = status + c.read_bytes(want.size() - status.size());
                    if (got.size() < want.size()) break;
                    if (got != want) faults[id] = "article " + std::to_string(n) + " differs";
                    ++served;
                } else if (status != "423 Bad article number.\r\n" || !cancelled.count(n)) {
                    faults[id] = "ARTICLE " + std::to_string(n) + ": " + status;
                }
            }
        }
    };
    std::vector<std::thread> readers;
    for (int id = 0; id < 6; ++id) readers.emplace_back(reader, id);

    auto wait_served = [&](long more) {
        long target = served + more;
        for (int i = 0; i < 1000 && served < target; ++i) usleep(10 * 1000);
    };
    wait_served(200);
    NntpClient control;
    ASSERT_TRUE(control.connect(server.port()));
    ASSERT_EQ(control.read_line().substr(0, 4), "200 ");
    for (int n : cancelled)
        EXPECT_EQ(post(control, "Control: cancel " + msgid(TEST_ID, n) +
                                    "\r\nFrom: x@y\r\nSubject: c\r\nNewsgroups: local.test\r\n\r\nc\r\n"),
                  "240 article posted ok\r\n");
    wait_served(200);
    EXPECT_EQ(post(control, simple_article("control", "quor-restart")), "240 article posted ok\r\n");
    control.send("QUIT\r\n");
    wait_served(400);
    stop = true;
    for (auto& t : readers) t.join();
    for (const std::string& f : faults) EXPECT_EQ(f, "");

    // After it all, from the rebuilt store: the cancelled articles are gone,
    // every other one reads back exactly, and no entry is left held.
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(c.command("GROUP local.test").substr(0, 4), "211 ");
    for (int n = 1; n <= ARTICLES; ++n) {
        std::string status = c.command("ARTICLE " + std::to_string(n));
        if (cancelled.count(n)) {
            EXPECT_EQ(status, "423 Bad article number.\r\n") << n;
            continue;
        }
        std::string want = article_reply(n, texts[n]);
        EXPECT_EQ(status + c.read_bytes(want.size() - status.size()), want) << n;
    }
    EXPECT_TRUE(wait_locks(server.port(), 0));
    EXPECT_NE(read_file(log).find("ReSTART"), std::string::npos);
}

}  // namespace
