// The argument readers of the reading and listing commands: the first
// argument word, an article number, the XOVER range, the XHDR and HDR request, and
// the clipping of a range to a group's numbers.
//
// Input: two 32-bit group bounds (low, high) and one size byte for the XHDR
// name buffer, then the command line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "commands/article_slice.h"
#include "commands/overview_text.h"
#include "connection/access.h"
#include "fuzz/fuzz_check.h"

namespace {

int32_t read32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void check_clip(ArticleRange range, int low, int high) {
    long long from = 0, to = 0;
    bool any = clip_range(range, low, high, &from, &to);
    FUZZ_CHECK(any == (from <= to));
    if (!any) return;
    // The walk names only positive numbers inside both the range and the group.
    FUZZ_CHECK(from >= 1 && from >= low && from >= range.first);
    FUZZ_CHECK(to <= high && to <= range.last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const int low = read32(data);
    const int high = read32(data + 4);
    const size_t name_size = 1 + data[8] % 64;
    // The line as a session holds it: NUL-terminated, in a buffer of its own
    // size, so a read or write past it is caught.
    const size_t line_len = size - 9;
    std::unique_ptr<char[]> line(new char[line_len + 1]);
    memcpy(line.get(), data + 9, line_len);
    line[line_len] = '\0';
    const size_t text_len = strlen(line.get());

    // The word buffer is line-sized, as the handlers' are.
    std::unique_ptr<char[]> word(new char[text_len + 1]);
    if (first_argument(word.get(), line.get()) == 0) {
        size_t n = strlen(word.get());
        FUZZ_CHECK(n > 0 && n < text_len);
        FUZZ_CHECK(strstr(line.get(), word.get()) != nullptr);
        FUZZ_CHECK(strchr(word.get(), ' ') == nullptr && strchr(word.get(), '\r') == nullptr);
        int number = parse_article_number(word.get());
        (void)number;
    }

    ArticleRange range;
    if (parse_overview_range(line.get(), &range)) check_clip(range, low, high);

    std::unique_ptr<char[]> name(new char[name_size]);
    HeaderRequest request;
    if (parse_header_request(line.get(), name.get(), name_size, &request)) {
        size_t n = strlen(name.get());
        FUZZ_CHECK(n < name_size && (n > 0 || name_size == 1));
        for (size_t i = 0; i < n; ++i) FUZZ_CHECK(!is_blank(name[i]));
        if (request.target == TARGET_RANGE) check_clip(request.range, low, high);
        if (request.target == TARGET_MESSAGE_ID) {
            // The Message-ID is one word of the line, starting with "<".
            const char* id = request.message_id;
            FUZZ_CHECK(id >= line.get() && id + request.message_id_size <= line.get() + text_len);
            FUZZ_CHECK(request.message_id_size > 0 && id[0] == '<');
            for (size_t i = 0; i < request.message_id_size; ++i) FUZZ_CHECK(!is_blank(id[i]));
        }
    }
    return 0;
}
