// The kept overview lines within overview_memory: a server with a budget of a
// few kilobytes lets lines go and makes them again from the heads, and every
// listing is still the same bytes as on a server without a bound (listed
// twice, in sub-ranges, as header listings, after cancels, by two readers at
// once); the memory it counts never passes the budget; a restart applies a
// changed budget.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

using news::msgid;
using news::post;

// About three quarters of local.a's lines (some 40 KB), twice local.b's.
constexpr int BUDGET = 30000;
const char* const GROUPS[] = {"local.a", "local.b"};
constexpr int ARTICLES[] = {200, 100};

std::string settings(const std::string& budget_line, const std::string& extra = "") {
    return "hostname:" + news::HOST + "\ncache_size:10 10 10\nshow_debug:1\n" + budget_line + "\n" +
           "local.a 1 0\nlocal.b 2 0\ncontrol 9 0\n" + extra;
}

// Overview lines of about 120 to 300 bytes: Subjects of many lengths, some
// folded, folded References on every third article.
std::string article_of(int group_id, int n) {
    std::string headers = n % 5 == 0 ? "Subject: Re: folded\r\n\tpart " + std::to_string(n)
                                     : "Subject: s" + std::to_string(n) + " " +
                                           std::string(40 + n * 37 % 150, static_cast<char>('a' + n % 26));
    headers +=
        "\r\nFrom: u" + std::to_string(n) + "@example.org\r\nDate: Mon, 15 Jan 2024 12:00:00 +0100\r\n";
    if (n % 3 == 0)
        headers += "References: <" + std::to_string(n) + "@x>\r\n\t<" + std::to_string(n + 1) + "@x>\r\n";
    std::string body;
    for (int i = 0; i < n % 4; ++i) body += "line " + std::to_string(i) + "\r\n";
    return article_text(msgid(group_id, n), headers, body);
}

void fill_spool(const ZovoServer& server) {
    for (int g = 0; g < 2; ++g)
        for (int n = 1; n <= ARTICLES[g]; ++n)
            write_article(server.group_dir(GROUPS[g]), n, article_of(g + 1, n));
}

// The whole reply to line: the status line, and the rest of a listing.
std::string reply(NntpClient& c, const std::string& line) {
    std::string status = c.command(line);
    for (const char* code : {"211 ", "221 ", "224 ", "225 "})
        if (status.rfind(code, 0) == 0 && line.rfind("GROUP", 0) != 0)
            return status + c.read_multiline(10000);
    return status;
}

// The "kept=" figures of the server's overview-drop trace lines.
std::vector<long> drops(const ZovoServer& server) {
    std::vector<long> kept;
    const std::string console = server.console();
    for (size_t at = console.find("overview-drop "); at != std::string::npos;
         at = console.find("overview-drop ", at + 1)) {
        size_t k = console.find("kept=", at);
        kept.push_back(k == std::string::npos ? -1 : std::stol(console.substr(k + 5)));
    }
    return kept;
}

// How many header-cache lookups the trace text shows.
size_t lookups(const std::string& trace) {
    size_t n = 0;
    for (size_t at = trace.find("] cache-"); at != std::string::npos; at = trace.find("] cache-", at + 1))
        ++n;
    return n;
}

void connect(NntpClient& c, const ZovoServer& server) {
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
}

// Starts a server with budget_line and one without a bound on the same
// spool, each with a connected reader.
void start_pair(ZovoServer& bounded, ZovoServer& free, const std::string& budget_line, NntpClient& b,
                NntpClient& f) {
    bounded.write_settings(settings(budget_line));
    free.write_settings(settings("overview_memory:0"));
    fill_spool(bounded);
    fill_spool(free);
    ASSERT_TRUE(bounded.start()) << bounded.console();
    ASSERT_TRUE(free.start()) << free.console();
    connect(b, bounded);
    connect(f, free);
}

// Both servers get the same commands; every reply must be the same bytes.
void same_replies(NntpClient& bounded, NntpClient& free, const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
        const std::string expected = reply(free, command);
        EXPECT_EQ(reply(bounded, command), expected) << command;
    }
}

const std::vector<std::string> LISTINGS = {
    "GROUP local.a",        "XOVER 1-",      "XOVER 1-", "XOVER 50-120", "HDR subject 1-",
    "XHDR references 100-", "GROUP local.b", "XOVER 1-", "XOVER 30-60",  "HDR :bytes 1-",
    "GROUP local.a",        "XOVER 150-",    "XOVER 1-", "XHDR from 1-", "XOVER 64-64",
};

}  // namespace

TEST(OverviewMemory, LinesLetGoAreMadeAgainAsTheyWere) {
    ZovoServer bounded, free;
    NntpClient b, f;
    start_pair(bounded, free, "overview_memory:" + std::to_string(BUDGET), b, f);
    if (HasFatalFailure()) return;

    same_replies(b, f, LISTINGS);
    same_replies(b, f, LISTINGS);
    // A whole group listed again: the free server copies every line (no
    // lookup, so no cache trace line); the bounded one cannot have kept them
    // all and makes some again.
    const size_t b_mark = bounded.console().size(), f_mark = free.console().size();
    same_replies(b, f, {"GROUP local.a", "XOVER 1-"});
    EXPECT_EQ(lookups(free.console().substr(f_mark)), 0u);
    EXPECT_GE(lookups(bounded.console().substr(b_mark)), 40u);
    // Lines were kept and let go, never more than the budget at once; the
    // server without a bound let none go.
    const std::vector<long> first = drops(bounded);
    EXPECT_GT(first.size(), 5u) << bounded.console().substr(0, 2000);
    for (long kept : first) {
        EXPECT_GE(kept, 0);
        EXPECT_LE(kept, BUDGET);
    }
    EXPECT_TRUE(drops(free).empty());

    // Cancels in the block listed last (local.a 198) and in the group listed
    // longest ago (local.b 40); then the same listings.
    for (auto* c : {&b, &f}) {
        for (const std::string& id : {msgid(1, 198), msgid(2, 40)})
            EXPECT_EQ(
                post(*c, "Control: cancel " + id +
                             "\r\nFrom: x@y\r\nSubject: cmsg cancel\r\nNewsgroups: local.a\r\n\r\nc\r\n"),
                "240 article posted ok\r\n");
    }
    same_replies(b, f, LISTINGS);

    // Two readers at once on the bounded server, each over one group,
    // letting go each other's lines: each sees what the free server shows.
    std::string expected[2];
    for (int g = 0; g < 2; ++g) {
        reply(f, std::string("GROUP ") + GROUPS[g]);
        expected[g] = reply(f, "XOVER 1-");
    }
    std::vector<std::string> faults[2];
    std::thread readers[2];
    for (int g = 0; g < 2; ++g) {
        readers[g] = std::thread([&, g] {
            NntpClient c;
            if (!c.connect(bounded.port()) || c.read_line().rfind("200 ", 0) != 0 ||
                c.command(std::string("GROUP ") + GROUPS[g]).rfind("211 ", 0) != 0) {
                faults[g].push_back("no session");
                return;
            }
            for (int round = 0; round < 8; ++round)
                if (reply(c, "XOVER 1-") != expected[g])
                    faults[g].push_back("round " + std::to_string(round));
        });
    }
    for (auto& t : readers) t.join();
    for (const auto& f : faults) EXPECT_TRUE(f.empty()) << f.front();
    for (long kept : drops(bounded)) EXPECT_LE(kept, BUDGET);

    // A restart without the bound: from then on nothing is let go.
    bounded.write_settings(settings("overview_memory:0", "local.c 3 0\n"));
    ASSERT_EQ(::kill(bounded.pid(), SIGHUP), 0);
    bool restarted = false;
    for (int i = 0; i < 400 && !restarted; ++i) {
        NntpClient c;
        restarted = c.connect(bounded.port()) && c.read_line().rfind("200 ", 0) == 0 &&
                    c.command("GROUP local.c").rfind("211 ", 0) == 0;
        if (!restarted) usleep(25 * 1000);
    }
    ASSERT_TRUE(restarted) << bounded.console();
    const size_t before = drops(bounded).size();
    NntpClient after;
    connect(after, bounded);
    same_replies(after, f, LISTINGS);
    same_replies(after, f, LISTINGS);
    EXPECT_EQ(drops(bounded).size(), before);
}

// A budget smaller than one line keeps nothing: every listing is made from
// the heads, and is still exact.
TEST(OverviewMemory, ABudgetBelowOneLineKeepsNothing) {
    ZovoServer bounded, free;
    NntpClient b, f;
    start_pair(bounded, free, "overview_memory:100", b, f);
    if (HasFatalFailure()) return;
    same_replies(b, f, LISTINGS);
    same_replies(b, f, LISTINGS);
    const size_t mark = bounded.console().size();
    same_replies(b, f, {"GROUP local.a", "XOVER 1-"});
    EXPECT_GE(lookups(bounded.console().substr(mark)), 200u);  // every line made again
    EXPECT_TRUE(drops(bounded).empty());                       // nothing was ever kept to let go
}
