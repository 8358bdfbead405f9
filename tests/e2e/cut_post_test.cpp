// A post cut off before its 240 is never seen: posters send the start of a
// long article (past the text area, so its number is taken and its file
// begun) and reset the connection, while readers list and look up the
// newest numbers. Only articles 1..3 are ever stored; any overview line,
// header line, 221 or 223 for a higher number, or any line with the cut
// posts' Subject, shows an article that never got its 240.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/posting_support.h"

using namespace posting;

namespace {

constexpr int STORED = 3;  // articles stored before the race; the only ones there are
const std::string CUT_SUBJECT = "never-stored";

using Clock = std::chrono::steady_clock;

// Closes the connection with a reset, as a client that vanishes does.
void reset_connection(NntpClient& c) {
    linger hard{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.close();
}

// What the readers saw of articles that were never stored.
struct Sightings {
    std::mutex lock;
    std::vector<std::string> lines;  // the first few
    int total = 0;
    std::atomic<int> looks{0};  // listings and lookups made

    void add(const std::string& what) {
        std::lock_guard guard(lock);
        ++total;
        if (lines.size() < 20) lines.push_back(what);
    }
};

// The leading number of a listing line ("N\t..." or "N value").
int line_number(const std::string& line) {
    int n = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Checks every line of a multi-line listing.
void check_listing(const std::string& command, const std::string& body, Sightings& seen) {
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\r\n", at);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(at, end - at);
        at = end + 2;
        if (line == ".") break;
        if (line_number(line) > STORED || line.find(CUT_SUBJECT) != std::string::npos)
            seen.add(command + ": " + line);
    }
}

// A reply's first line; for a 2xx multi-line reply the rest of it too.
std::string reply(NntpClient& c, const std::string& command, std::string* body) {
    std::string status = c.command(command);
    body->clear();
    if (status.size() > 3 && status[0] == '2' && status.rfind("223 ", 0) != 0) *body = c.read_multiline();
    return status;
}

void read_newest(int port, Clock::time_point until, Sightings& seen) {
    NntpClient c;
    if (!c.connect(port) || c.read_line().rfind("200 ", 0) != 0) {
        seen.add("reader could not connect");
        return;
    }
    std::string body;
    for (int round = 0; round < 100000 && Clock::now() < until; ++round) {
        std::string group = c.command("GROUP local.test");
        int count = 0, low = 0, high = 0;
        if (sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high) != 3) {
            seen.add("GROUP: " + group);
            return;
        }
        const std::string from = std::to_string(high > 2 ? high - 2 : 1);
        for (const std::string& listing : {"XOVER " + from + "-", "HDR Subject " + from + "-"}) {
            std::string status = reply(c, listing, &body);
            check_listing(listing, body, seen);
            if (status.empty()) return;
        }
        for (int n = high - 1; n <= high + 1; ++n) {
            for (const char* verb : {"HEAD ", "STAT "}) {
                std::string command = verb + std::to_string(n);
                std::string status = reply(c, command, &body);
                if (status.empty()) return;
                if ((status.rfind("221 ", 0) == 0 || status.rfind("223 ", 0) == 0) && n > STORED)
                    seen.add(command + ": " + status);
                if (body.find(CUT_SUBJECT) != std::string::npos) seen.add(command + ": " + body);
            }
        }
        seen.looks += 8;
    }
}

// Posts the start of long articles and resets each connection mid-text.
// Returns how many posts were cut.
int post_and_cut(int port, int poster, Clock::time_point until) {
    std::string body;
    for (int i = 0; i < 200; ++i) body += "line " + std::to_string(i) + " of a post that is cut off\r\n";
    int cut = 0;
    for (int i = 0; i < 5000 && Clock::now() < until; ++i) {
        NntpClient c;
        if (!c.connect(port) || c.read_line().rfind("200 ", 0) != 0) break;
        if (c.command("POST").rfind("340 ", 0) != 0) break;
        c.send(simple_article("local.test", CUT_SUBJECT + " " + std::to_string(poster) + "." + std::to_string(i),
                              "cutter@test.example", body));
        // Let the server take the number and begin the file before the cut.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 3));
        reset_connection(c);
        ++cut;
    }
    return cut;
}

}  // namespace

TEST(CutPost, a_post_reset_mid_text_is_never_listed_or_found) {
    ZovoServer server;
    server.write_settings(base_settings());
    ASSERT_TRUE(server.start()) << server.console();
    {
        NntpClient c;
        ASSERT_TRUE(c.connect(server.port()));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        for (int i = 1; i <= STORED; ++i)
            ASSERT_EQ(post(c, simple_article("local.test", "stored " + std::to_string(i))),
                      "240 article posted ok\r\n");
    }

    const auto until = Clock::now() + std::chrono::seconds(4);
    Sightings seen;
    std::atomic<int> cuts{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([&, p] { cuts += post_and_cut(server.port(), p, until); });
    for (int r = 0; r < 3; ++r) threads.emplace_back([&] { read_newest(server.port(), until, seen); });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(seen.total, 0) << "in " << cuts.load() << " cut posts and " << seen.looks.load()
                             << " looks; the first: " << seen.lines[0];
    // The race ran: many cuts, many looks, and the numbers the cut posts took
    // stay used while no file of theirs is left.
    EXPECT_GT(cuts.load(), 50);
    EXPECT_GT(seen.looks.load(), 500);
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    // The last cuts may still be unwinding in the server.
    std::string group;
    for (int i = 0; i < 200; ++i) {
        group = c.command("GROUP local.test");
        if (group.rfind("211 3 1 ", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int count = 0, low = 0, high = 0;
    ASSERT_EQ(sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high), 3) << group;
    EXPECT_EQ(count, STORED) << group;
    EXPECT_GT(high, STORED + 50) << group;
    for (int n = STORED + 1; n <= high; ++n)
        ASSERT_FALSE(path_exists(article_path(server, "local.test", n))) << n;
    // No overview line of a cut post was kept for later listings either.
    ASSERT_EQ(c.command("XOVER 1-"), "224 data follows\r\n");
    std::string listing = c.read_multiline();
    Sightings after;
    check_listing("XOVER 1-", listing, after);
    EXPECT_TRUE(after.lines.empty()) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), STORED + 1) << listing;
}
