// What ARTICLE, HEAD and BODY take from a cached record, and the reading of
// an article number argument, checked without a server.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "commands/article_slice.h"

namespace {

// A record's numbers may come from a damaged file: whatever they say, the
// slices never reach outside the text area or past the stored text, and a
// text that does not lie wholly in the record is streamed from the file.
TEST(ArticleSlice, SlicesStayInsideTheRecordWhateverItsNumbers) {
    struct Case {
        const char* name;
        int text_end, body_offset;
        int in_record, body, header;
    } cases[] = {
        {"short article", 300, 100, 300, 100, 98},
        {"long article", -1, 100, 0, 100, 98},
        {"text area exactly full", 2048, 2048, 2048, 2048, 2046},
        {"body offset past the text", 300, 400, 300, 300, 298},
        {"text end past the text area", 2049, 100, 0, 100, 98},
        {"text end 0", 0, 100, 0, 100, 98},
        {"negative body offset", 300, -5, 300, 0, 0},
        {"body offset past the text area", -1, 3000, 0, 2048, 2046},
        {"body offset 1", 300, 1, 300, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArticleFileHeader h;
        memset(&h, 0, sizeof h);
        h.text_end = static_cast<int16_t>(c.text_end);
        h.body_offset = static_cast<int16_t>(c.body_offset);
        EXPECT_EQ(text_in_record(h), c.in_record);
        EXPECT_EQ(body_start(h), c.body);
        EXPECT_EQ(header_length(h), c.header);
    }
}

TEST(ArticleNumber, SignAndDigitsUpToTheFirstOtherCharacterPinnedToInt) {
    struct Case {
        const char* word;
        int number;
    } cases[] = {
        {"12", 12},
        {"+7", 7},
        {"-3", -3},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"0", 0},
        {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_article_number(c.word), c.number) << c.word;
}

}  // namespace
