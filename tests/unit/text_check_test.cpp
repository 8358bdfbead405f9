// The check that a long article's text, as it is sent, still has the form a
// posted text is stored in: no line "." alone (which would end the reply
// early), CR and LF only as a pair, no NUL, and a line end at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/article_file.h"

namespace {

struct Case {
    const char* name;
    std::string text;
    bool sound;     // every add is true
    bool complete;  // sound and ending at a line end
};

const Case CASES[] = {
    {"lines", "a\r\nbc\r\n", true, true},
    {"empty text", "", true, true},
    {"empty lines", "\r\n\r\nx\r\n", true, true},
    {"doubled dot", "..\r\n.x\r\n x.\r\n", true, true},
    {"tab, 8-bit and escape bytes", "\t\xe3\x81\x82\x1b$B\r\n", true, true},
    {"ends inside a line", "a\r\nbc", true, false},
    {"ends after a CR", "a\r\nbc\r", true, false},
    {"lone dot line", "a\r\n.\r\nb\r\n", false, false},
    {"lone dot line first", ".\r\nb\r\n", false, false},
    {"lone dot line last", "a\r\n.\r\n", false, false},
    {"bare LF", "a\nb\r\n", false, false},
    {"bare LF first", "\nb\r\n", false, false},
    {"bare CR", "a\rb\r\n", false, false},
    {"CR CR LF", "a\r\r\n", false, false},
    {"LF before the dot", "a\n.\r\n", false, false},
    {"NUL", std::string("a\0b\r\n", 5), false, false},
};

// Every case is fed whole, cut in two at every place, and byte by byte: a
// line, a CR LF pair or a dot line split between two pieces is judged as
// if it came in one.
TEST(TextCheck, judges_a_text_the_same_however_it_is_cut_into_pieces) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        auto feed = [&](const std::vector<size_t>& cuts) {
            TextCheck check;
            bool sound = true;
            size_t from = 0;
            for (size_t cut : cuts) {
                sound = check.add(c.text.data() + from, cut - from) && sound;
                from = cut;
            }
            sound = check.add(c.text.data() + from, c.text.size() - from) && sound;
            EXPECT_EQ(sound, c.sound);
            EXPECT_EQ(check.complete(), c.complete);
            EXPECT_FALSE(!sound && check.add("x\r\n", 3));  // once unsound, always
        };
        feed({});
        for (size_t at = 0; at <= c.text.size(); ++at) feed({at});
        std::vector<size_t> bytes;
        for (size_t at = 1; at < c.text.size(); ++at) bytes.push_back(at);
        feed(bytes);
    }
}

}  // namespace
