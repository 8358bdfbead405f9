// The text side of POST: header lines into the stored text, the generated
// Date line, and the words of control messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/post_assembly.h"
#include "commands/post_text.h"
#include "store/article_file.h"
#include "tests/support/article_writer.h"
#include "tests/support/zone_guard.h"

namespace {

// Feeds one header line (without its line end) the way cmd_post does.
int feed(PostText* post, const std::string& text) {
    // The buffer holds the line plus CR LF plus its NUL, which memcpy copies as size()+1 bytes.
    // Lines given here must stay under 1026 bytes.
    char line[1028];
    std::string with_end = text + "\r\n";
    memcpy(line, with_end.c_str(), with_end.size() + 1);
    // The length passed counts the CR LF, as a received line has one.
    return post_header_line(post, line, static_cast<int>(with_end.size()));
}

// Returns the bytes from the offset given to post_text_begin up to the end. The tests thus see
// only the header text, not the reserved space in front of it.
std::string stored(const PostText& post, int from) {
    return std::string(post.text + from, post.length - from);
}

}  // namespace

// Trailing spaces before CR LF are cut, stopping at a tab. A line of only blanks keeps one space.
// ". " also keeps its space, because a lone "." line ends an NNTP text.
TEST(PostHeader, TrailingBlanksGoButTabsAndOneCharacterStay) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Subject: hi   \r\n", "Subject: hi\r\n"},
        {"X-Tab: a\t \r\n", "X-Tab: a\t\r\n"},
        {"X-Tab: a \t\r\n", "X-Tab: a \t\r\n"},
        {"   \r\n", " \r\n"},
        {" \r\n", " \r\n"},
        {".   \r\n", ". \r\n"},  // never down to a lone "." (found by the POST assembly fuzz target)
        {".. \r\n", "..\r\n"},
        {"\r\n", "\r\n"},
        {"From: a@b\r\n", "From: a@b\r\n"},
    };
    for (const Case& c : cases) {
        char line[64];
        strcpy(line, c.in);
        // The length passed includes CR LF. The return value is the trimmed length, checked
        // against strlen of the expected line.
        int len = trim_header_blanks(line, static_cast<int>(strlen(c.in)));
        EXPECT_EQ(std::string(line), c.out) << c.in;
        EXPECT_EQ(len, static_cast<int>(strlen(c.out))) << c.in;
    }
}

// A name matches case-insensitively only at column 0 and only when the colon follows the whole
// name, so "Subjects:" and "X-From:" are HEADER_OTHER. value_pos skips spaces but not tabs:
// "SUBJECT:   x" gives 8 + 3 = 11, while "Newsgroups:\t" gives 11, the tab itself.
TEST(PostHeader, KeywordsMatchAtLineStartInAnyCaseAndValueSkipsOnlySpaces) {
    struct Case {
        const char* line;
        HeaderKeyword keyword;
        int value_pos;
    } cases[] = {
        {"SUBJECT:   x\r\n", HEADER_SUBJECT, 11},
        {"Newsgroups:\tlocal.test\r\n", HEADER_NEWSGROUPS, 11},
        {"from:a@b\r\n", HEADER_FROM, 5},
        {"Message-Id: <a@b>\r\n", HEADER_MESSAGE_ID, 12},
        {"Control: cancel <x>\r\n", HEADER_CONTROL, 9},
        {"Date: today\r\n", HEADER_DATE, 6},
        {"references: <1@x>\r\n", HEADER_REFERENCES, 12},
        {"Subject:\r\n", HEADER_SUBJECT, 8},
        {"X-From: y\r\n", HEADER_OTHER, 0},
        {"Subjects: z\r\n", HEADER_OTHER, 0},
        {" From: indented\r\n", HEADER_OTHER, 0},
    };
    for (const Case& c : cases) {
        int pos = 0;
        EXPECT_EQ(header_keyword(c.line, &pos), c.keyword) << c.line;
        // value_pos is checked only for known keywords, since nothing is promised for
        // HEADER_OTHER.
        if (c.keyword != HEADER_OTHER) {
            EXPECT_EQ(pos, c.value_pos) << c.line;
        }
    }
}

// All offsets are absolute in post.text, counting the 40 reserved bytes. The client's Message-ID
// line is dropped. References continuation lines are counted, but " not a continuation" after Date
// is stored without being counted.
TEST(PostHeader, AssemblesStoredTextWithOffsetsAndDropsClientMessageId) {
    PostText post;
    post_text_begin(&post, 40);
    EXPECT_EQ(feed(&post, "From: a@b.example  "), HEADER_MORE);
    EXPECT_EQ(feed(&post, "Message-ID: <client@x>"), HEADER_MORE);
    EXPECT_EQ(feed(&post, "Subject: hello "), HEADER_MORE);
    EXPECT_EQ(feed(&post, "Newsgroups: local.test"), HEADER_MORE);
    EXPECT_EQ(feed(&post, "References: <1@x>"), HEADER_MORE);
    EXPECT_EQ(feed(&post, " <2@x>"), HEADER_MORE);
    EXPECT_EQ(feed(&post, "\t<3@x>"), HEADER_MORE);
    EXPECT_EQ(feed(&post, "Date: Mon, 1 Jan 2024 00:00:00 +0000"), HEADER_MORE);
    EXPECT_EQ(feed(&post, " not a continuation"), HEADER_MORE);
    EXPECT_EQ(feed(&post, ""), HEADER_END);

    const std::string expected =
        "From: a@b.example\r\n"
        "Subject: hello\r\n"
        "Newsgroups: local.test\r\n"
        "References: <1@x>\r\n"
        " <2@x>\r\n"
        "\t<3@x>\r\n"
        "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
        " not a continuation\r\n";
    EXPECT_EQ(stored(post, 40), expected);
    // "From: " is 6 bytes.
    EXPECT_EQ(post.from_offset, 40 + 6);
    EXPECT_EQ(post.subject_offset, 40 + 19 + 9);
    // "Subject: hello\r\n" (trimmed) is 16 bytes, then "Newsgroups: " is 12.
    EXPECT_EQ(post.newsgroups_offset, 40 + 19 + 16 + 12);
    // The Newsgroups line is 24 bytes, then "References: " is 12.
    EXPECT_EQ(post.references_offset, 40 + 19 + 16 + 24 + 12);
    // The References line is 19 bytes, its two continuation lines are 8 each, then "Date: " is 6.
    EXPECT_EQ(post.date_offset, 40 + 19 + 16 + 24 + 19 + 8 + 8 + 6);
    EXPECT_EQ(post.ref_cont_lines, 2);
    // -1 marks that no Control header was seen.
    EXPECT_EQ(post.control_offset, -1);
    // The subject copy keeps the value's CR LF.
    EXPECT_EQ(std::string(post.subject), "hello\r\n");

    // The client's Date is kept: only the empty line is added.
    int body = post_header_complete(&post, 1700000000);
    // The body offset is the header's end plus 2 for the added empty line.
    EXPECT_EQ(body, 40 + static_cast<int>(expected.size()) + 2);
    EXPECT_EQ(stored(post, 40), expected + "\r\n");
}

// A later Subject moves subject_offset to the new line. A new References resets ref_cont_lines,
// and the indented line after Subject belongs to Subject, so the count stays 0.
TEST(PostHeader, LaterHeaderReplacesOffsetAndNewReferencesRestartsCount) {
    PostText post;
    post_text_begin(&post, 10);
    feed(&post, "References: <1@x>");
    feed(&post, " <2@x>");
    feed(&post, "Subject: first");
    feed(&post, "References: <9@x>");
    feed(&post, "Subject: second");
    feed(&post, " <not counted>");
    EXPECT_EQ(post.ref_cont_lines, 0);
    // 10 + 19 ("References: <1@x>") + 8 (" <2@x>") + 16 ("Subject: first") + 19 (second
    // References) + 9 ("Subject: ").
    EXPECT_EQ(post.subject_offset, 10 + 19 + 8 + 16 + 19 + 9);
    EXPECT_EQ(std::string(post.subject), "second\r\n");
}

// Of a 600-byte value only the first 256 bytes are copied, so the CR LF is lost too.
TEST(PostHeader, SubjectCopyKeepsFirst256Bytes) {
    PostText post;
    post_text_begin(&post, 0);
    std::string value(600, 'q');
    feed(&post, "Subject: " + value);
    EXPECT_EQ(std::string(post.subject), value.substr(0, 256));
}

TEST(PostHeader, GeneratedDateLineIsAppendedWithItsOffset) {
    // ZoneGuard fixes TZ for this test, so the generated date text is predictable.
    ZoneGuard zone("UTC0");
    PostText post;
    post_text_begin(&post, 20);
    feed(&post, "From: a");
    int body = post_header_complete(&post, 1700000000);
    EXPECT_EQ(stored(post, 20), "From: a\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\n");
    // 20 reserved + 9 for "From: a\r\n" + 6 for "Date: ".
    EXPECT_EQ(post.date_offset, 20 + 9 + 6);
    // With no body fed yet, the body starts at the current end of the text.
    EXPECT_EQ(body, post.length);
}

// The header part must fit the 2048-byte text area together with the empty
// line and, when the client sent none, the generated Date line.
TEST(PostHeader, HeaderThatCannotFitTheTextAreaIsRefused) {
    PostText post;
    post_text_begin(&post, 48);
    // 8 + 990 + 2 for CR LF = 1000.
    std::string filler = "X-Fill: " + std::string(990, 'f');  // 1000 bytes with CR LF
    ASSERT_EQ(feed(&post, filler), HEADER_MORE);
    // 48 + 1000 + 998 = 2046: exactly room for the empty line.
    std::string last = "X-Last: " + std::string(988, 'l');
    ASSERT_EQ(feed(&post, last), HEADER_MORE);
    EXPECT_EQ(post.length, 2046);
    // "X: y\r\n" needs 6 bytes with only 2 left, so it is refused and nothing is appended.
    EXPECT_EQ(feed(&post, "X: y"), HEADER_TOO_LONG);
    EXPECT_EQ(post.length, 2046);

    // A Date line would not fit, so completion fails and leaves the text alone.
    EXPECT_EQ(post_header_complete(&post, 1700000000), -1);
    EXPECT_EQ(post.length, 2046);

    // With the client's own Date the same length fits exactly.
    PostText dated;
    post_text_begin(&dated, 48);
    feed(&dated, filler);
    // The Date line is 6 + 990 + 2 = 998, as long as X-Last, so 2046 + 2 for the empty line =
    // 2048.
    feed(&dated, "Date: " + std::string(990, 'd'));
    EXPECT_EQ(post_header_complete(&dated, 1700000000), 2048);
}

namespace {

// Used both for the reserved Message-ID line and in the expected text, so both sides agree.
constexpr char MESSAGE_ID[] = "<0001000000A3@news.test>";
constexpr int32_t STORED_AT = 1700000000;

// Body lines (each with CR LF) of total bytes, none longer than a line may be.
std::vector<std::string> body_of(int bytes) {
    std::vector<std::string> lines;
    while (bytes > 0) {
        int n = bytes > 1002 ? 1000 : bytes - 2;
        lines.push_back(std::string(n, 'b') + "\r\n");
        bytes -= n + 2;
    }
    return lines;
}

// The article file POST writes for these lines, assembled step by step as
// cmd_post does: header part, completed header, first body part into the
// text area, record, then the held-back line and the rest of a long body.
std::string posted_file(const std::vector<std::string>& headers, const std::vector<std::string>& body) {
    PostText post;
    // Reserves exactly "Message-ID: " (12) + the id + CR LF, the line that header_text starts
    // with.
    post_text_begin(&post, 12 + static_cast<int>(strlen(MESSAGE_ID)) + 2);
    for (const std::string& h : headers) feed(&post, h);
    EXPECT_EQ(feed(&post, ""), HEADER_END);
    FirstPart first = {-1, -1, 0, 0};
    first.body_offset = post_header_complete(&post, STORED_AT);
    size_t next = 0;
    char line[1028];
    // Body lines go in until the text ends inside the text area (text_end set) or a line does not
    // fit and is held back. After the body runs out, the terminating ".\r\n" is fed.
    while (first.text_end < 0 && first.held == 0) {
        std::string text = next < body.size() ? body[next++] : ".\r\n";
        memcpy(line, text.c_str(), text.size() + 1);
        post_body_line(&post, &first, line, static_cast<int>(text.size()));
    }
    ArticleFileHeader record;
    fill_post_record(&post, first, MESSAGE_ID, STORED_AT, &record);
    std::string rest;
    // A held line's bytes are still in line, so the rest of the file starts with them, followed by
    // the remaining body lines. The record's line count and total length are then corrected.
    if (first.held > 0) {
        rest.assign(line, first.held);
        for (; next < body.size(); ++next) rest += body[next];
        post_record_totals(&record, static_cast<int64_t>(body.size()),
                           post.length + static_cast<int64_t>(rest.size()));
    }
    unsigned char head[ARTICLE_HEAD_SIZE];
    encode_article_head(record, head);
    // The file is the encoded head, the text area as filled, then the spilled rest.
    return std::string(reinterpret_cast<char*>(head), sizeof head) + std::string(post.text, post.length) +
           rest;
}

}  // namespace

// The stored file, short or long, is byte for byte what the independent
// writer makes of the same text, and the store's decoder takes it back.
TEST(PostRecord, FileMatchesTheFormatAndDecodesBackAtEverySize) {
    const std::vector<std::string> headers = {"From: a@b.test",
                                              "Subject: Re: x",
                                              "\ty",
                                              "Newsgroups: local.test",
                                              "References: <1@x>",
                                              " <2@x>",
                                              "Date: Mon, 01 Jan 2024 00:00:00 +0000"};
    std::string header_text = "Message-ID: " + std::string(MESSAGE_ID) + "\r\n";
    for (const std::string& h : headers) header_text += h + "\r\n";
    header_text += "\r\n";
    // room is what the text area leaves after the header. The "exactly full" body ends at
    // TEXT_AREA_SIZE, and one byte more must spill out of it.
    const int room = TEXT_AREA_SIZE - static_cast<int>(header_text.size());
    struct Case {
        const char* name;
        std::vector<std::string> body;
    } cases[] = {
        {"empty body", {}},
        {"dot-stuffed lines", {"..dot\r\n", "\r\n", "last\r\n"}},
        {"text area exactly full", body_of(room)},
        {"one byte more", body_of(room + 1)},
        {"long body", body_of(20000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = header_text;
        for (const std::string& l : c.body) text += l;
        std::string file = posted_file(headers, c.body);
        // article_file_bytes is the independent writer, so the comparison is byte for byte against
        // a separate encoding of the same text.
        EXPECT_EQ(file, article_file_bytes(text, STORED_AT));

        ArticleFileHeader back;
        // The decoder gets at most one record's worth of bytes, along with the whole file size.
        size_t len = std::min(file.size(), static_cast<size_t>(ARTICLE_RECORD_SIZE));
        ASSERT_TRUE(decode_article_record(reinterpret_cast<const unsigned char*>(file.data()), len,
                                          static_cast<long>(file.size()), &back));
        EXPECT_EQ(back.bytes, static_cast<int32_t>(text.size()));
        // text_end is the text's length when the whole text fits 2048 bytes, and -1 when it
        // spills.
        EXPECT_EQ(back.text_end, text.size() <= 2048 ? static_cast<int>(text.size()) : -1);
        EXPECT_EQ(std::string(back.text, std::min(text.size(), sizeof back.text)),
                  text.substr(0, sizeof back.text));
    }
}

// The offset printed is the one in force at that instant. The POSIX sign is inverted, so "JST-9"
// prints +0900. The same EST5EDT zone gives -0500 in November and -0400 in July.
TEST(PostDate, ZoneOffsetInForceAtThatMomentIncludingSummerTime) {
    struct Case {
        const char* zone;
        time_t when;
        const char* line;
    } cases[] = {
        {"UTC0", 1700000000, "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"},
        {"JST-9", 1700000000, "Date: Wed, 15 Nov 2023 07:13:20 +0900\r\n"},
        {"IST-5:30", 1700000000, "Date: Wed, 15 Nov 2023 03:43:20 +0530\r\n"},
        {"<-0330>3:30", 1700000000, "Date: Tue, 14 Nov 2023 18:43:20 -0330\r\n"},
        {"EST5EDT,M3.2.0,M11.1.0", 1700000000, "Date: Tue, 14 Nov 2023 17:13:20 -0500\r\n"},
        {"EST5EDT,M3.2.0,M11.1.0", 1690000000, "Date: Sat, 22 Jul 2023 00:26:40 -0400\r\n"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1690000000, "Date: Sat, 22 Jul 2023 06:26:40 +0200\r\n"},
    };
    for (const Case& c : cases) {
        ZoneGuard zone(c.zone);
        char line[128];
        int len = format_date_line(line, sizeof line, c.when);
        EXPECT_EQ(std::string(line), c.line) << c.zone;
        EXPECT_EQ(len, static_cast<int>(strlen(c.line))) << c.zone;
    }
}

// Only the subject's start is compared, case-insensitively, so text after the command is allowed.
// "quor-exi" is too short, and "re: quor-exit" does not start with it.
TEST(PostControl, SubjectCommandsMatchTheirStartInAnyCase) {
    struct Case {
        const char* subject;
        ControlCommand command;
    } cases[] = {
        {"quor-exit\r\n", CONTROL_EXIT},
        {"QUOR-EXIT now\r\n", CONTROL_EXIT},
        {"quor-expire\r\n", CONTROL_EXPIRE},
        {"quor-restart please\r\n", CONTROL_RESTART},
        {"Cancel <0001000000A3@h>\r\n", CONTROL_CANCEL},
        {"quor-exi\r\n", CONTROL_NONE},
        {"re: quor-exit\r\n", CONTROL_NONE},
        {"hello\r\n", CONTROL_NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(control_subject_command(c.subject), c.command) << c.subject;
}

// The target starts at index 7, just past "cancel ", and ends at a space, tab or CR. A value too
// short to reach index 7 gives an empty word.
TEST(PostControl, CancelTargetIsTheWordFromTheEighthCharacter) {
    struct Case {
        const char* value;
        const char* word;
    } cases[] = {
        {"cancel <0001000000A3@host>\r\n", "<0001000000A3@host>"},
        {"cancel <a@b> trailing words\r\n", "<a@b>"},
        {"cancel <a@b>\tx\r\n", "<a@b>"},
        {"cancel\r\n", ""},
        {"cancel", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[64];
        cancel_target(c.value, out, sizeof out);
        EXPECT_EQ(std::string(out), c.word) << c.value;
    }
    // With a 4-byte buffer, 3 characters and the NUL fit.
    char small[4];
    cancel_target("cancel <abcdef>\r\n", small, sizeof small);
    EXPECT_EQ(std::string(small), "<ab");
}

// Values compare up to their CR, ignoring case. Neither may be a prefix of the other. An empty
// stored value never matches, not even another empty one.
TEST(PostControl, FromMustEqualIgnoringCaseNeverByPrefixOrWhenEmpty) {
    struct Case {
        const char* stored;
        const char* mine;
        bool equal;
    } cases[] = {
        {"Al <al@b.example>\r\n", "Al <al@b.example>\r\n", true},
        {"Al <al@b.example>\r\n", "aL <AL@B.EXAMPLE>\r\n", true},
        {"Al <al@b.example>\r\n", "Al\r\n", false},
        {"Al\r\n", "Al <al@b.example>\r\n", false},
        {"\r\n", "\r\n", false},
        {"Al\r\n", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(from_values_equal(c.stored, strlen(c.stored), c.mine), c.equal)
            << c.stored << " / " << c.mine;
    // A stored value that runs off its area without a CR never matches.
    const char unterminated[] = {'A', 'l'};
    // Without a CR within the given length the stored value is never taken as matching.
    EXPECT_FALSE(from_values_equal(unterminated, sizeof unterminated, "Al\r\n"));
}
