// POST assembly: the client's text, cut into lines by the server's own line
// reader, goes through the same steps cmd_post takes (header lines, the
// completed header, the first body part, the record, the rest of a long body)
// into the bytes of an article file. Every article that would be answered
// 240 must decode back, through the store's head decoder, to exactly the
// text that was written, and its body must be the body lines as sent.
//
// Input: one byte for how many bytes each receive delivers, then the text.
#include <strings.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/article_slice.h"
#include "commands/overview_text.h"
#include "commands/post_assembly.h"
#include "commands/post_text.h"
#include "connection/input.h"
#include "connection/session.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/memory_stream.h"
#include "store/article_file.h"

namespace {

// Same length as every id the server gives: 4 + 8 hex digits and a host.
constexpr char MESSAGE_ID[] = "<ABCD0000002A@news.example>";
constexpr int RESERVED = 12 + static_cast<int>(sizeof MESSAGE_ID - 1) + 2;
constexpr time_t NOW = 1700000000;

void ignore(void*, const char*, size_t) {}

// Does the value at offset belong to a line that starts with name (any case)?
bool names_header(const std::string& text, int offset, const char* name) {
    if (offset <= 0 || static_cast<size_t>(offset) > text.size()) return false;
    size_t line_start = text.rfind('\n', offset - 1);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    return strncasecmp(text.c_str() + line_start, name, strlen(name)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    stream = {data + 1, size - 1, 0, static_cast<size_t>(1 + data[0] * 16)};
    char in_buf[1460];
    Session s{};
    s.in_buf = in_buf;
    s.in_buff_size = sizeof in_buf;
    char line[1028];

    // Header part.
    PostText post;
    post_text_begin(&post, RESERVED);
    bool ended = false;
    for (;;) {
        int n = read_line_with(line, &s, refill_from_memory);
        if (n < 0) return 0;  // over-long line or lost connection: no 240
        if (is_end_line(line, n)) {
            ended = true;
            break;
        }
        int result = post_header_line(&post, line, n);
        if (result == HEADER_END) break;
        if (result == HEADER_TOO_LONG) return 0;
    }
    // Control messages are never stored; without these headers the post is
    // refused.
    if (post.control_offset >= 0) return 0;
    if (post.newsgroups_offset < 0 || post.from_offset < 0 || post.subject_offset < 0) return 0;

    FirstPart first = {-1, -1, 0, 0};
    first.body_offset = post_header_complete(&post, NOW);
    if (first.body_offset < 0) return 0;
    std::string body;  // the body lines as read, kept apart from the server's text
    if (ended) first.text_end = post.length;
    while (first.text_end < 0 && first.held == 0) {
        int n = read_line_with(line, &s, refill_from_memory);
        if (n < 0) return 0;
        post_body_line(&post, &first, line, n);
        if (first.text_end < 0) body.append(line, n);
    }

    ArticleFileHeader record;
    fill_post_record(&post, first, MESSAGE_ID, static_cast<int32_t>(NOW), &record);
    unsigned char head[ARTICLE_HEAD_SIZE];
    encode_article_head(record, head);
    std::string file(reinterpret_cast<char*>(head), ARTICLE_HEAD_SIZE);
    file.append(post.text, post.length);
    if (first.text_end < 0) {
        // The rest of a long body goes to the file line by line.
        int64_t lines = first.lines + 1;
        int64_t bytes = post.length + first.held;
        file.append(line, first.held);
        for (;;) {
            int n = read_line_with(line, &s, refill_from_memory);
            if (n < 0) return 0;  // the article is removed, no 240
            if (is_end_line(line, n)) break;
            file.append(line, n);
            body.append(line, n);
            ++lines;
            bytes += n;
        }
        post_record_totals(&record, lines, bytes);
        encode_article_head(record, head);
        file.replace(0, ARTICLE_HEAD_SIZE, reinterpret_cast<char*>(head), ARTICLE_HEAD_SIZE);
    }

    // This article would get 240. Read it back as the store does.
    size_t len = std::min(file.size(), static_cast<size_t>(ARTICLE_RECORD_SIZE));
    std::vector<unsigned char> start(file.begin(), file.begin() + static_cast<long>(len));
    ArticleFileHeader back;
    FUZZ_CHECK(decode_article_record(start.data(), start.size(), static_cast<long>(file.size()), &back));
    const std::string text = file.substr(ARTICLE_HEAD_SIZE);
    FUZZ_CHECK(static_cast<size_t>(back.bytes) == text.size());
    FUZZ_CHECK(back.lines == record.lines);

    // ARTICLE and BODY give the text written, from the record or the file.
    int in_record = text_in_record(back);
    std::string article = in_record > 0 ? std::string(back.text, in_record) : text;
    FUZZ_CHECK(article == text);
    int from = body_start(back);
    std::string sent_body =
        in_record > 0 ? std::string(back.text + from, in_record - from) : text.substr(from);
    FUZZ_CHECK(sent_body == body);
    FUZZ_CHECK(back.lines - 1 == static_cast<int>(std::count(body.begin(), body.end(), '\n')));

    // The header part: the server's Message-ID line first, the empty line last.
    const std::string id_line = std::string("Message-ID: ") + MESSAGE_ID + "\r\n";
    FUZZ_CHECK(text.compare(0, id_line.size(), id_line) == 0);
    FUZZ_CHECK(from >= 4 && text.compare(from - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(header_length(back) == from - 2);
    // Each recorded offset is the value of a line with that header's name.
    FUZZ_CHECK(names_header(text, back.subject_offset, "subject:"));
    FUZZ_CHECK(names_header(text, back.from_offset, "from:"));
    FUZZ_CHECK(names_header(text, back.date_offset, "date:"));
    FUZZ_CHECK(back.references_offset == -1 || names_header(text, back.references_offset, "references:"));
    TextSink sink = {ignore, nullptr};
    write_overview_line(sink, 42, back);

    // A cancel that carries the article's own From is let through: the
    // stored value (from the decoded record) equals the posted one, unless
    // it is empty, which never matches.
    const char* posted_from = post.text + post.from_offset;
    bool empty_from = posted_from[0] == '\r';
    FUZZ_CHECK(from_values_equal(back.text + back.from_offset, TEXT_AREA_SIZE - back.from_offset,
                                 posted_from) == !empty_from);
    return 0;
}
