// The article-file head decoder, and what the reading commands build from
// every head it accepts: the ARTICLE, HEAD and BODY slices, the overview line
// and the XHDR lines.
//
// Input: one mode byte, then the bytes of an article file. With mode bit 0
// set, the head's byte count is made to agree with the file's size first, so
// the decoder's later checks are reached more often.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/article_slice.h"
#include "commands/overview_text.h"
#include "fuzz/fuzz_check.h"
#include "store/article_file.h"

namespace {

void append(void* context, const char* bytes, size_t length) {
    static_cast<std::string*>(context)->append(bytes, length);
}

bool same_bytes(const char* a, const unsigned char* b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<unsigned char> file(data + 1, data + size);
    if ((mode & 1) && file.size() >= ARTICLE_HEAD_SIZE) {
        uint32_t bytes = static_cast<uint32_t>(file.size() - ARTICLE_HEAD_SIZE);
        for (int i = 0; i < 4; ++i) file[32 + i] = static_cast<unsigned char>(bytes >> (8 * i));
    }
    // The cache reads at most a record's worth from the start of the file.
    size_t len = file.size() < static_cast<size_t>(ARTICLE_RECORD_SIZE) ? file.size() : ARTICLE_RECORD_SIZE;
    // A copy of exactly len bytes, so a read past them is caught.
    std::vector<unsigned char> head(file.begin(), file.begin() + static_cast<long>(len));
    ArticleFileHeader record;
    if (!decode_article_record(head.data(), head.size(), static_cast<long>(file.size()), &record)) return 0;

    const unsigned char* text = file.data() + ARTICLE_HEAD_SIZE;
    const size_t text_size = file.size() - ARTICLE_HEAD_SIZE;
    FUZZ_CHECK(record.bytes >= 0 && static_cast<size_t>(record.bytes) == text_size);

    // ARTICLE: the whole text, from the record when it lies there, else from
    // the file; either way exactly the file's text.
    int in_record = text_in_record(record);
    if (in_record > 0) {
        FUZZ_CHECK(in_record == record.bytes);
        FUZZ_CHECK(same_bytes(record.text, text, in_record));
    } else {
        FUZZ_CHECK(record.bytes > TEXT_AREA_SIZE);
    }

    // BODY: from body_start to the end of the text.
    int start = body_start(record);
    FUZZ_CHECK(start == record.body_offset);
    FUZZ_CHECK(start >= 0 && start <= TEXT_AREA_SIZE && static_cast<size_t>(start) <= text_size);
    if (in_record > 0) {
        FUZZ_CHECK(start <= in_record);
        FUZZ_CHECK(same_bytes(record.text + start, text + start, in_record - start));
    } else {
        FUZZ_CHECK(ARTICLE_HEAD_SIZE + static_cast<size_t>(start) <= file.size());
    }

    // HEAD: the header lines without the empty line, always from the record.
    int header = header_length(record);
    FUZZ_CHECK(header >= 0 && header <= start && header <= TEXT_AREA_SIZE);
    FUZZ_CHECK(same_bytes(record.text, text, header));

    // The overview and XHDR lines stay inside the record and end their line.
    std::string line;
    TextSink sink = {append, &line};
    write_overview_line(sink, 7, record);
    FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    FUZZ_CHECK(line.compare(0, 2, "7\t") == 0);
    static const char* const names[] = {"subject",    "FROM",       "date",   "lines",
                                        "message-id", "references", "x-other"};
    for (const char* name : names) {
        line.clear();
        write_xhdr_line(sink, name, 7, record, 0xABCD, "news.example");
        FUZZ_CHECK(line.size() >= 3 && line.compare(line.size() - 2, 2, "\r\n") == 0);
        FUZZ_CHECK(line[0] == '7' && line[1] == ' ');
    }
    return 0;
}
