// XOVER ranges served from the overview lines the server keeps per present
// article: a line is made from the article's head the first time a listing
// needs it and copied from then on. These tests hold the kept lines to the
// lines made from the cached heads (XOVER of the current article, which
// never reads them), through cancels, expire, posts, a restart over a spool
// changed by hand, and listings racing cancels and posts.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

using news::msgid;
using news::post;
using news::simple_article;

constexpr int TEST_ID = 1;  // local.test

// local.test expires articles after an hour; the cache holds 30 heads, fewer
// than the groups below, so listings read heads past the cache.
std::string settings(const std::string& extra = "") {
    return "hostname:" + news::HOST + "\ncache_size:10 10 10\n" + extra + "local.test 1 3600\ncontrol 9 0\n";
}

// Heads of several shapes: folded and TAB-holding Subjects, From with a
// comment on a continuation line, folded References, long Subjects (so a
// listing of the groups below passes 64 KB).
std::string article_of(int n) {
    std::string headers;
    switch (n % 4) {
    case 0:
        headers = "Subject: s" + std::to_string(n) + " " + std::string(900, static_cast<char>('a' + n % 26));
        break;
    case 1: headers = "Subject: Re: folded\r\n\tpart " + std::to_string(n); break;
    case 2: headers = "Subject: tab\there " + std::to_string(n); break;
    default: headers = "Subject: " + std::string(1200, 'q'); break;
    }
    headers += n % 3 == 0 ? "\r\nFrom: ann@example.org\r\n (Ann " + std::to_string(n) + ")\r\n"
                          : "\r\nFrom: Bob <bob@example.org>\r\n";
    headers += "Date: Mon, 15 Jan 2024 12:00:00 +0100\r\n";
    if (n % 2 == 0) headers += "References: <" + std::to_string(n) + "@x>\r\n\t<more@x>\r\n";
    std::string body;
    for (int i = 0; i < n % 7; ++i) body += "line " + std::to_string(i) + "\r\n";
    return article_text(msgid(TEST_ID, n), headers, body);
}

void connect(NntpClient& c, const ZovoServer& server) {
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
}

// The lines of a listing (XOVER, XHDR or HDR and its arguments) without
// status and terminator; "!" and the status line when the reply is not a
// list.
std::string listing(NntpClient& c, const std::string& command) {
    std::string status = c.command(command);
    if (status != "224 data follows\r\n" && status != "221 from fields follow\r\n" &&
        status != "225 Headers follow\r\n")
        return "!" + status;
    std::string lines = c.read_multiline();
    return lines.size() >= 3 && lines.compare(lines.size() - 3, 3, ".\r\n") == 0
               ? lines.substr(0, lines.size() - 3)
               : "!cut:" + lines;
}

// The line of each article of local.test as command (XOVER, XHDR name or
// HDR name, without a range) answers for the current article, by number,
// walking with NEXT: made from the cached head, never from a kept line.
std::map<int, std::string> one_by_one(NntpClient& c, const std::string& command = "XOVER") {
    std::map<int, std::string> lines;
    if (c.command("GROUP local.test").substr(0, 4) != "211 ") return lines;
    for (int i = 0; i < 1000; ++i) {
        std::string line = listing(c, command);
        if (line.empty() || line[0] == '!') break;
        lines[std::stoi(line)] = line;
        if (c.command("NEXT").substr(0, 4) != "223 ") break;
    }
    return lines;
}

std::string joined(const std::map<int, std::string>& lines, int from = 1, int to = 2147483647) {
    std::string all;
    for (const auto& [number, line] : lines)
        if (number >= from && number <= to) all += line;
    return all;
}

// Waits until GROUP local.test answers want (a restart rebuilt the store).
bool wait_group(const ZovoServer& server, const std::string& want) {
    for (int i = 0; i < 400; ++i) {
        NntpClient c;
        if (c.connect(server.port()) && c.read_line().rfind("200 ", 0) == 0 &&
            c.command("GROUP local.test") == want)
            return true;
        usleep(25 * 1000);
    }
    return false;
}

}  // namespace

// The first listing of a range (lines made from heads, most read from their
// files) and every later one (lines copied) are the same bytes as the lines
// made one by one; a range listed before a wider one leaves known and unknown
// lines mixed in the wider one. Both ways of sending: whole chunks, and the
// send buffer's blocks while sends are traced.
TEST(OverviewStore, FirstAndLaterListingsAreTheLinesMadeFromTheHeads) {
    for (const std::string extra : {"", "show_debug:3\nout_buff_size:700\n"}) {
        SCOPED_TRACE(extra);
        ZovoServer server;
        server.write_settings(settings(extra));
        for (int n = 1; n <= 120; ++n) write_article(server.group_dir("local.test"), n, article_of(n));
        ASSERT_TRUE(server.start()) << server.console();
        NntpClient c;
        connect(c, server);
        const std::map<int, std::string> expected = one_by_one(c);
        ASSERT_EQ(expected.size(), 120u);
        // Header listings: the fields of the overview, the two made from group
        // and number, and a header only the head holds.
        const char* const header_listings[] = {
            "XHDR subject",    "XHDR from",  "XHDR date",      "XHDR lines", "XHDR references",
            "XHDR message-id", "HDR :bytes", "HDR references", "HDR path",   "XHDR newsgroups"};
        std::map<std::string, std::map<int, std::string>> headers;
        for (const char* command : header_listings) {
            headers[command] = one_by_one(c, command);
            ASSERT_EQ(headers[command].size(), 120u) << command;
        }
        // A header listing before any XOVER makes and keeps lines too.
        EXPECT_EQ(listing(c, "XHDR subject 30-45"), joined(headers["XHDR subject"], 30, 45));
        EXPECT_EQ(listing(c, "XOVER 41-43"), joined(expected, 41, 43));
        EXPECT_EQ(listing(c, "XOVER 50-90"), joined(expected, 50, 90));
        const std::string first = listing(c, "XOVER 1-");
        EXPECT_GT(first.size(), 64u * 1024);
        EXPECT_EQ(first, joined(expected));
        EXPECT_EQ(listing(c, "XOVER 1-"), first);
        EXPECT_EQ(listing(c, "XOVER 60-2147483647"), joined(expected, 60));
        EXPECT_EQ(listing(c, "XOVER 7"), joined(expected, 7, 7));
        for (const char* command : header_listings) {
            EXPECT_EQ(listing(c, std::string(command) + " 1-"), joined(headers[command])) << command;
            EXPECT_EQ(listing(c, std::string(command) + " 100-110"), joined(headers[command], 100, 110))
                << command;
        }
    }
}

// A kept line goes with its article: cancelled, expired, or its file removed
// by hand before a restart; a line changed by hand before a restart is made
// again. A posted article's line appears.
TEST(OverviewStore, LinesFollowCancelsExpirePostsAndARestart) {
    ZovoServer server;
    server.write_settings(settings());
    const std::string dir = server.group_dir("local.test");
    for (int n = 1; n <= 6; ++n) write_article(dir, n, article_of(n));
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    connect(c, server);
    std::map<int, std::string> expected = one_by_one(c);
    ASSERT_EQ(expected.size(), 6u);
    ASSERT_EQ(listing(c, "XOVER 1-"), joined(expected));  // every line kept

    EXPECT_EQ(post(c, "Control: cancel " + msgid(TEST_ID, 2) +
                          "\r\nFrom: x@y\r\nSubject: cmsg cancel\r\nNewsgroups: local.test\r\n\r\nc\r\n"),
              "240 article posted ok\r\n");
    expected.erase(2);
    EXPECT_EQ(listing(c, "XOVER 1-"), joined(expected));

    set_mtime(dir + "/1", time(nullptr) - 7200);
    EXPECT_EQ(post(c, simple_article("control", "quor-expire")), "240 article posted ok\r\n");
    EXPECT_EQ(c.command("QUIT"), "205 good by\r\n");
    NntpClient after_expire;
    connect(after_expire, server);  // the pass runs after the next connection
    for (int i = 0; i < 200 && path_exists(dir + "/1"); ++i) usleep(25 * 1000);
    ASSERT_FALSE(path_exists(dir + "/1"));
    ASSERT_EQ(after_expire.command("GROUP local.test"), "211 4 3 6 local.test\r\n");
    expected.erase(1);
    EXPECT_EQ(listing(after_expire, "XOVER 1-"), joined(expected));

    EXPECT_EQ(post(after_expire, simple_article("local.test", "fresh")), "240 article posted ok\r\n");
    const std::map<int, std::string> with_post = one_by_one(after_expire);
    ASSERT_EQ(with_post.size(), 5u);
    ASSERT_TRUE(with_post.count(7));
    EXPECT_NE(with_post.at(7).find("\tfresh\t"), std::string::npos) << with_post.at(7);
    EXPECT_EQ(listing(after_expire, "XOVER 1-"), joined(with_post));

    // By hand: 3 removed, 4 given another Subject; then a restart.
    std::remove((dir + "/3").c_str());
    write_article(dir, 4,
                  article_text(msgid(TEST_ID, 4), "Subject: changed\r\nFrom: a@b\r\nDate: d\r\n", ""));
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_group(server, "211 4 4 7 local.test\r\n")) << server.console();
    NntpClient restarted;
    connect(restarted, server);
    const std::map<int, std::string> rebuilt = one_by_one(restarted);
    ASSERT_EQ(rebuilt.size(), 4u);
    EXPECT_NE(rebuilt.at(4).find("\tchanged\t"), std::string::npos) << rebuilt.at(4);
    EXPECT_EQ(listing(restarted, "XOVER 1-"), joined(rebuilt));
    EXPECT_EQ(listing(restarted, "XOVER 1-"), joined(rebuilt));
}

// Listings race cancels and posts (run under ThreadSanitizer as well). Every
// listing holds ascending numbers; each article never cancelled shows its own
// line; once all is done a listing is exactly the lines made one by one.
TEST(OverviewStore, ListingsRacingCancelsAndPostsStayExact) {
    ZovoServer server;
    server.write_settings(settings());
    for (int n = 1; n <= 60; ++n) write_article(server.group_dir("local.test"), n, article_of(n));
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient setup;
    connect(setup, server);
    const std::map<int, std::string> original = one_by_one(setup);
    ASSERT_EQ(original.size(), 60u);
    const std::set<int> cancelled = {5, 11, 12, 30, 31, 47, 59, 60};

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        NntpClient w;
        if (w.connect(server.port()) && w.read_line().rfind("200 ", 0) == 0) {
            auto it = cancelled.begin();
            for (int i = 0; i < 8; ++i, ++it) {
                post(w, simple_article("local.test", "new " + std::to_string(i)));
                post(w, "Control: cancel " + msgid(TEST_ID, *it) +
                            "\r\nFrom: x@y\r\nSubject: cmsg cancel\r\nNewsgroups: local.test\r\n\r\nc\r\n");
            }
        }
        writing = false;
    });
    std::vector<std::string> faults[2];
    std::thread readers[2];
    for (int r = 0; r < 2; ++r) {
        readers[r] = std::thread([&, r] {
            NntpClient c;
            if (!c.connect(server.port()) || c.read_line().rfind("200 ", 0) != 0 ||
                c.command("GROUP local.test").rfind("211 ", 0) != 0) {
                faults[r].push_back("no session");
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
                const bool last = !writing;
                std::string lines = listing(c, r == 0 ? "XOVER 1-" : "XOVER 20-70");
                if (lines.rfind("!", 0) == 0) {
                    faults[r].push_back(lines);
                    return;
                }
                int previous = 0;
                for (size_t at = 0; at < lines.size();) {
                    size_t end = lines.find("\r\n", at);
                    std::string line = lines.substr(at, end + 2 - at);
                    at = end + 2;
                    int number = std::stoi(line);
                    if (number <= previous) faults[r].push_back("out of order: " + line.substr(0, 20));
                    previous = number;
                    if (original.count(number) && !cancelled.count(number) && line != original.at(number))
                        faults[r].push_back("changed: " + line.substr(0, 20));
                    if (std::count(line.begin(), line.end(), '\t') != 7)
                        faults[r].push_back("fields: " + line.substr(0, 20));
                }
                if (last && round > 3) break;
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    for (const auto& f : faults) EXPECT_TRUE(f.empty()) << f.front();

    const std::map<int, std::string> now = one_by_one(setup);
    EXPECT_EQ(now.size(), 60u);  // 8 cancelled, 8 posted
    for (int n : cancelled) EXPECT_FALSE(now.count(n)) << n;
    EXPECT_EQ(listing(setup, "XOVER 1-"), joined(now));
}
