// Overview and XHDR line text, range reading and NEWGROUPS dates, checked
// without a server.

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/newgroups_time.h"
#include "commands/overview_text.h"
#include "store/article_file.h"
#include "tests/support/article_writer.h"
#include "tests/support/zone_guard.h"

namespace {

static_assert(sizeof(ArticleFileHeader) == ARTICLE_RECORD_SIZE);
static_assert(offsetof(ArticleFileHeader, lines) == 28 && offsetof(ArticleFileHeader, text) == 40);

// The in-memory record the cache would hold for text: the first 2088 bytes of
// the file that the independent writer produces (the record's layout is the
// file's on a little-endian machine).
ArticleFileHeader record_for(const std::string& text) {
    std::string file = article_file_bytes(text);
    ArticleFileHeader h;
    memset(&h, 0, sizeof h);
    memcpy(&h, file.data(), std::min(file.size(), sizeof h));
    return h;
}

void append_to_string(void* context, const char* bytes, size_t length) {
    static_cast<std::string*>(context)->append(bytes, length);
}

std::string overview_line(int number, const ArticleFileHeader& h) {
    std::string out;
    write_overview_line(TextSink{append_to_string, &out}, number, h);
    return out;
}

std::string xhdr_line(const char* name, int number, const ArticleFileHeader& h) {
    std::string out;
    write_xhdr_line(TextSink{append_to_string, &out}, name, number, h, 3, "news.test");
    return out;
}

// Folded Subject, From with a display name, References folded over three
// lines with blanks and TABs, a Lines header the poster made up.
const std::string folded_text = article_text("<stored-id@elsewhere>",
                                             "Subject: Re: a\r\n\tb\r\n"
                                             "From: Ann <ann@example.org>\r\n"
                                             "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
                                             "References: <1@x>\r\n <2@x>\t<3@x>\r\n\t<4@x>  \r\n"
                                             "Lines: 99\r\n",
                                             "one\r\ntwo\r\nthree\r\n");

TEST(OverviewLine, FoldedHeadersAreJoinedByteForByte) {
    ArticleFileHeader h = record_for(folded_text);
    ASSERT_EQ(h.ref_cont_lines, 2);
    EXPECT_EQ(overview_line(7, h),
              "7\tRe: ab\tAnn <ann@example.org> \tMon, 01 Jan 2024 10:00:00 +0000\t"
              "<stored-id@elsewhere>\t<1@x> <2@x> <3@x> <4@x>\t" +
                  std::to_string(folded_text.size()) + "\t4\r\n");
}

TEST(OverviewLine, NoReferencesLeavesAnEmptyFieldAndFromContinuationIsDropped) {
    std::string text = article_text("<9@h>",
                                    "From: a@b\r\n (Ann)\r\n"
                                    "Subject: plain\r\n"
                                    "Date: today\r\n",
                                    "");
    ArticleFileHeader h = record_for(text);
    ASSERT_EQ(h.references_offset, -1);
    EXPECT_EQ(overview_line(12, h),
              "12\tplain\ta@b \ttoday\t<9@h>\t\t" + std::to_string(text.size()) + "\t1\r\n");
    EXPECT_EQ(xhdr_line("references", 12, h), "12 (none)\r\n");
}

TEST(XhdrLine, EachHeaderNameByItsStartInAnyCase) {
    ArticleFileHeader h = record_for(folded_text);
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"subject", "7 Re: ab\r\n"},
        {"SUBJECT", "7 Re: ab\r\n"},
        {"Subjects", "7 Re: ab\r\n"},
        {"From", "7 Ann <ann@example.org>\r\n"},
        {"date", "7 Mon, 01 Jan 2024 10:00:00 +0000\r\n"},
        {"lines", "7 4\r\n"},
        // Built from group id 3, the number and the host, not read from the text.
        {"message-id", "7 <000300000007@news.test>\r\n"},
        {"References", "7 <1@x> <2@x> <3@x> <4@x>\r\n"},
        {"X-Trace", "7 (none)\r\n"},
        {"msgid", "7 (none)\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(xhdr_line(c.name, 7, h), c.expected) << c.name;
}

std::string header_line(HeaderListing listing, const char* name, const char* label,
                        const ArticleFileHeader& h) {
    std::string out;
    write_header_line(TextSink{append_to_string, &out}, listing, name, label, 7, h, 3, "news.test");
    return out;
}

// Besides the six names both listings serve the two metadata items, the
// server's Path and any header of the stored head (whole name, folding
// undone, never a line of the body). XHDR shows a missing header as
// "(none)", HDR as a blank and an empty value.
TEST(HeaderLine, MetadataPathAndStoredHeadersInBothListings) {
    const std::string text = article_text("<s@h>",
                                          "Subject: s\r\n"
                                          "From: f@x\r\n"
                                          "Newsgroups: local.test\r\n"
                                          "X-Folded: one\r\n\ttwo\r\n  three\r\n"
                                          "Lines: 99\r\n",
                                          "Fake: body line\r\nsecond\r\n");
    ArticleFileHeader h = record_for(text);
    const std::string bytes = std::to_string(text.size());
    struct Case {
        const char* name;
        const char* xhdr;
        std::string hdr;
    } cases[] = {
        {":bytes", nullptr, "0 " + bytes + "\r\n"},
        {":LINES", "0 3\r\n", "0 3\r\n"},
        {"Lines", "0 3\r\n", "0 3\r\n"},  // the stored count, as in the overview
        {"path", "0 news.test\r\n", "0 news.test\r\n"},
        {"newsgroups", "0 local.test\r\n", "0 local.test\r\n"},
        {"X-Folded", "0 one two  three\r\n", "0 one two  three\r\n"},
        {"X-Fold", "0 (none)\r\n", "0 \r\n"},
        {"fake", "0 (none)\r\n", "0 \r\n"},
        {"references", "0 (none)\r\n", "0 \r\n"},
        {"Subjects", "0 s\r\n", "0 \r\n"},  // XHDR alone matches the six by their start
        {"", "0 (none)\r\n", "0 \r\n"},
    };
    for (const Case& c : cases) {
        std::string xhdr = c.xhdr ? c.xhdr : c.hdr;
        EXPECT_EQ(header_line(LISTING_XHDR, c.name, "0", h), xhdr) << c.name;
        EXPECT_EQ(header_line(LISTING_HDR, c.name, "0", h), c.hdr) << c.name;
    }
    EXPECT_EQ(header_line(LISTING_XHDR, "message-id", "<s@h>", h), "<s@h> <000300000007@news.test>\r\n");

    // A damaged record without any line end: the search stays inside it.
    memset(&h, 'x', sizeof h);
    h.body_offset = -1;
    h.bytes = 100000;
    EXPECT_EQ(header_line(LISTING_HDR, "x-other", "1", h), "1 \r\n");
    memcpy(h.text + TEXT_AREA_SIZE - 3, "\nX:", 3);
    h.text[TEXT_AREA_SIZE - 4] = '\r';
    EXPECT_EQ(header_line(LISTING_HDR, "x", "1", h), "1 \r\n");
}

// A header listing made from an overview line is the one made from the head,
// byte for byte, for every name the overview can serve, in both listings and
// over heads of every shape (damaged ones too); the others are left to the
// head, and so is References where the overview field is empty.
TEST(HeaderLine, FromTheOverviewLineItIsTheLineFromTheHead) {
    std::vector<ArticleFileHeader> heads = {
        record_for(folded_text),
        record_for(article_text("<10@h>",
                                "Subject: x\t<forged@id>\tEvil\r\n\ty\tz\r\n"
                                "From: a\tb@c\r\n (comment)\r\n"
                                "Date: d\te\r\n"
                                "References: <1@x>\r\n",
                                "")),
        record_for(article_text("<9@h>", "From: a@b\r\nSubject: plain\r\nLines: 7\r\n", "b\r\n")),
        record_for(article_text("<8@h>", "Subject: \r\nFrom: \r\nReferences: \r\n", "")),
    };
    ArticleFileHeader damaged;
    memset(&damaged, 'x', sizeof damaged);
    damaged.subject_offset = 2040;
    damaged.from_offset = -5;
    damaged.date_offset = 3000;
    damaged.references_offset = 20;
    damaged.ref_cont_lines = -1;
    damaged.body_offset = -1;
    damaged.bytes = 100000;
    damaged.lines = 1;
    heads.push_back(damaged);
    // How each listing takes a name: from the overview line (SERVED), from it
    // where its References field is not empty (REFS), or never (HEAD).
    enum Use { SERVED, REFS, HEAD };
    struct Name {
        const char* name;
        Use xhdr;
        Use hdr;
    } names[] = {
        {"subject", SERVED, SERVED}, {"Subjects", SERVED, HEAD},
        {"FROM", SERVED, SERVED},    {"date", SERVED, SERVED},
        {"lines", SERVED, SERVED},   {":lines", SERVED, SERVED},
        {":bytes", SERVED, SERVED},  {"Message-ID", SERVED, SERVED},
        {"path", SERVED, SERVED},    {"references", REFS, REFS},
        {"ReferencesX", REFS, HEAD}, {"x-trace", HEAD, HEAD},
        {"newsgroups", HEAD, HEAD},  {"", HEAD, HEAD},
    };
    for (size_t i = 0; i < heads.size(); ++i) {
        const ArticleFileHeader& h = heads[i];
        const std::string overview = overview_line(7, h).substr(2);
        size_t field = 0;
        for (int tabs = 0; tabs < 4; ++tabs) field = overview.find('\t', field) + 1;
        const bool references_shown = overview[field] != '\t';
        for (HeaderListing listing : {LISTING_XHDR, LISTING_HDR}) {
            for (const Name& n : names) {
                SCOPED_TRACE(std::to_string(i) + " " + n.name + (listing == LISTING_XHDR ? " XHDR" : " HDR"));
                const Use use = listing == LISTING_XHDR ? n.xhdr : n.hdr;
                std::string out;
                const bool served = write_header_line_from_overview(
                    TextSink{append_to_string, &out}, listed_header(listing, n.name), "7", 7, overview.data(),
                    overview.size(), 3, "news.test");
                EXPECT_EQ(served, use == SERVED || (use == REFS && references_shown));
                EXPECT_EQ(out, served ? header_line(listing, n.name, "7", h) : "");
            }
        }
    }
}

// A TAB in a value would start a new overview field: a poster could forge
// the Message-ID, From or Date a newsreader shows. Values show TAB (and CR,
// LF, NUL, which only a damaged record holds) as blanks; the stored text is
// unchanged.
TEST(OverviewLine, TabsAndLineEndsInsideValuesBecomeBlanks) {
    std::string text = article_text("<10@h>",
                                    "Subject: x\t<forged@id>\tEvil\r\n\ty\tz\r\n"
                                    "From: a\tb@c\r\n"
                                    "Date: d\te\r\n"
                                    "References: <1@x>\r\n",
                                    "");
    ArticleFileHeader h = record_for(text);
    std::string stored(h.text, text.size());
    EXPECT_EQ(overview_line(10, h), "10\tx <forged@id> Evily z\ta b@c \td e\t<10@h>\t<1@x>\t" +
                                        std::to_string(text.size()) + "\t1\r\n");
    EXPECT_EQ(xhdr_line("subject", 10, h), "10 x <forged@id> Evily z\r\n");
    EXPECT_EQ(xhdr_line("from", 10, h), "10 a b@c\r\n");
    EXPECT_EQ(xhdr_line("date", 10, h), "10 d e\r\n");
    EXPECT_EQ(std::string(h.text, text.size()), stored);

    // NUL and LF inside a value (a damaged record) and in a References word.
    h.text[h.date_offset] = '\0';
    h.text[h.from_offset] = '\n';
    h.text[h.references_offset + 2] = '\0';
    EXPECT_EQ(overview_line(10, h), "10\tx <forged@id> Evily z\t  b@c \t  e\t<10@h>\t<1 x>\t" +
                                        std::to_string(text.size()) + "\t1\r\n");
}

// Offsets from a damaged file must never lead outside the text area, and a
// value without a line end stops at the end of the stored text.
TEST(OverviewLine, DamagedOffsetsStayInsideTheStoredText) {
    ArticleFileHeader h;
    memset(&h, 'x', sizeof h);  // no CR anywhere in the text area
    h.subject_offset = 2040;
    h.from_offset = -5;
    h.date_offset = 3000;
    h.references_offset = 2044;
    h.ref_cont_lines = 3;
    h.body_offset = -1;
    h.bytes = 100000;
    h.lines = 1;
    EXPECT_EQ(overview_line(1, h), "1\t" + std::string(8, 'x') + "\t \t\t" + std::string(2036, 'x') + "\t" +
                                       std::string(4, 'x') + "\t100000\t1\r\n");
    EXPECT_EQ(xhdr_line("subject", 1, h), "1 " + std::string(8, 'x') + "\r\n");

    // Bytes behind the stored text (left from an earlier use of the record)
    // are not part of any value.
    std::string text = "Message-ID: <a@b>\r\nSubject: cut";
    memset(&h, 'Z', sizeof h);
    memcpy(h.text, text.data(), text.size());
    h.subject_offset = static_cast<int16_t>(text.find("cut"));
    h.bytes = static_cast<int32_t>(text.size());
    h.body_offset = -1;
    EXPECT_EQ(xhdr_line("subject", 2, h), "2 cut\r\n");
}

TEST(OverviewRange, ReadsTheFormsAClientWrites) {
    struct Case {
        const char* line;
        bool ok;
        int first, last;
    } cases[] = {
        {"XOVER 5\r\n", true, 5, 5},
        {"XOVER 5-10\r\n", true, 5, 10},
        {"OVER 5 - 10\r\n", true, 5, 10},
        {"XOVER 5 -10\r\n", true, 5, 10},
        {"XOVER 10-5\r\n", true, 10, 5},
        {"XOVER 5-\r\n", true, 5, INT_MAX},  // to the group's last article
        {"XOVER 5 10\r\n", true, 5, 5},
        {"XOVER 0--1\r\n", true, 0, -1},
        {"XOVER 3-99999999999\r\n", true, 3, INT_MAX},
        {"XOVER abc\r\n", false, 0, 0},
        {"XOVER -\r\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        ArticleRange r{-7, -7};
        ASSERT_EQ(parse_overview_range(c.line, &r), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(r.first, c.first) << c.line;
            EXPECT_EQ(r.last, c.last) << c.line;
        }
    }
}

// The forms of XHDR and HDR: a name, then nothing, a Message-ID, "a-b" with
// the "-" right after the first number, "n-" or "n".
TEST(HeaderRequest, NameThenCurrentRangeOrMessageId) {
    constexpr HeaderTarget CURRENT = TARGET_CURRENT, RANGE = TARGET_RANGE, ID = TARGET_MESSAGE_ID;
    struct Case {
        const char* line;
        bool ok;
        HeaderTarget target;
        const char* name;
        int first, last;
        const char* id;
    } cases[] = {
        {"XHDR subject 1-5\r\n", true, RANGE, "subject", 1, 5, ""},
        {"xhdr Message-ID 3-2147483647\r\n", true, RANGE, "Message-ID", 3, INT_MAX, ""},
        {"XHDR from 0--1\r\n", true, RANGE, "from", 0, -1, ""},
        {"XHDR subject 5\r\n", true, RANGE, "subject", 5, 5, ""},
        {"HDR :bytes 7 \r\n", true, RANGE, ":bytes", 7, 7, ""},
        {"XHDR subject 5-\r\n", true, RANGE, "subject", 5, INT_MAX, ""},
        {"XHDR subject\r\n", true, CURRENT, "subject", 0, 0, ""},
        {"HDR Newsgroups   \r\n", true, CURRENT, "Newsgroups", 0, 0, ""},
        {"XHDR subject <a@b>\r\n", true, ID, "subject", 0, 0, "<a@b>"},
        {"HDR from\t<a@b>\t\r\n", true, ID, "from", 0, 0, "<a@b>"},
        {"HDR from <a@b> x\r\n", false, CURRENT, "", 0, 0, ""},
        {"XHDR subject 5-x\r\n", false, CURRENT, "", 0, 0, ""},
        {"XHDR subject 1 - 5\r\n", false, CURRENT, "", 0, 0, ""},
        {"XHDR subject 5x\r\n", false, CURRENT, "", 0, 0, ""},
        {"XHDR subject 5 6\r\n", false, CURRENT, "", 0, 0, ""},
        {"XHDR subject x\r\n", false, CURRENT, "", 0, 0, ""},
        {"XHDR\r\n", false, CURRENT, "", 0, 0, ""},
        {"HDR   \r\n", false, CURRENT, "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        char name[64];
        HeaderRequest r{};
        ASSERT_EQ(parse_header_request(c.line, name, sizeof name, &r), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_STREQ(name, c.name) << c.line;
        ASSERT_EQ(r.target, c.target) << c.line;
        if (c.target == RANGE) {
            EXPECT_EQ(r.range.first, c.first) << c.line;
            EXPECT_EQ(r.range.last, c.last) << c.line;
        }
        if (c.target == ID) {
            EXPECT_EQ(std::string(r.message_id, r.message_id_size), c.id) << c.line;
        }
    }
    char small[4];
    HeaderRequest r{};
    ASSERT_TRUE(parse_header_request("XHDR references 1-2\r\n", small, sizeof small, &r));
    EXPECT_STREQ(small, "ref");
}

TEST(ClipRange, WalksOnlyPositiveNumbersInsideTheGroup) {
    struct Case {
        int first, last, low, high;
        bool any;
        long long from, to;
    } cases[] = {
        {0, 5, 1, 3, true, 1, 3},  // 0 is not "the first article" again
        {-1, -1, 1, 3, false, 0, 0},
        {2, INT_MAX, 1, 10, true, 2, 10},
        {10, 5, 1, 20, false, 0, 0},
        {1, 100, 6, 5, false, 0, 0},  // empty group: low = high + 1
        {INT_MAX - 1, INT_MAX, 1, INT_MAX, true, INT_MAX - 1, INT_MAX},
        {INT_MIN, INT_MIN, -3, 3, false, 0, 0},
    };
    for (const Case& c : cases) {
        long long from = 0, to = 0;
        ASSERT_EQ(clip_range({c.first, c.last}, c.low, c.high, &from, &to), c.any)
            << c.first << "-" << c.last;
        if (c.any) {
            EXPECT_EQ(from, c.from);
            EXPECT_EQ(to, c.to);
        }
    }
}

TEST(NewgroupsDate, GmtDatesWithTheFiftyYearPivot) {
    struct Case {
        const char* line;
        bool ok;
        int64_t since;
    } cases[] = {
        {"NEWGROUPS 000101 000000 GMT\r\n", true, 946684800},
        {"newgroups 991231 235959 gmt\r\n", true, 946684799},
        {"NEWGROUPS 20000101 000000 GMT\r\n", true, 946684800},
        {"NEWGROUPS 491231 000000 GMT\r\n", true, 2524521600},
        {"NEWGROUPS 500101 000000 GMT\r\n", true, -631152000},
        {"NEWGROUPS 19491231 000000 GMT\r\n", true, -631238400},  // four digits: as written
        {"NEWGROUPS 000230 000000 GMT\r\n", true, 951868800},     // carried into March
        {"NEWGROUPS 001301 000000 GMT\r\n", true, 978307200},     // carried into 2001
        // One second before the epoch is a time like any other, not an error.
        {"NEWGROUPS 19691231 235959 GMT\r\n", true, -1},
        {"NEWGROUPS 691231 235959 GMT\r\n", true, -1},
        {"NEWGROUPS 19700101 000000 GMT\r\n", true, 0},
        {"NEWGROUPS 000101\r\n", false, 0},
        {"NEWGROUPS\r\n", false, 0},
        {"NEWGROUPS 0001 000000 GMT\r\n", false, 0},
        {"NEWGROUPS 000101 0000 GMT\r\n", false, 0},
        {"NEWGROUPS 00a101 000000 GMT\r\n", false, 0},
    };
    for (const Case& c : cases) {
        int64_t since = 0;
        ASSERT_EQ(newgroups_since(c.line, &since), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(since, c.since) << c.line;
        }
    }
}

TEST(NewgroupsDate, LocalTimeUsesTheDaylightRuleOfThatDate) {
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char* line;
        int64_t since;
    } cases[] = {
        {"NEWGROUPS 20240115 120000\r\n", 1705316400},             // winter: UTC+1
        {"NEWGROUPS 20240715 120000\r\n", 1721037600},             // summer: UTC+2
        {"NEWGROUPS 240715 120000 <local.dist>\r\n", 1721037600},  // any other word: local
        {"NEWGROUPS 19700101 005959\r\n", -1},                     // local time of epoch - 1
    };
    for (const Case& c : cases) {
        int64_t since = 0;
        ASSERT_TRUE(newgroups_since(c.line, &since)) << c.line;
        EXPECT_EQ(since, c.since) << c.line;
    }
}

}  // namespace
