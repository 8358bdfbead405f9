// The record's offsets come from a file on disk. The store checks them when
// it loads a head, but nothing here may send bytes outside what the record
// really holds, so every offset is bounded again before use.
#include "commands/article_slice.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// How many leading text bytes of the record are real article bytes.
int record_limit(const ArticleFileHeader& h) {
    int in_record = text_in_record(h);
    return in_record ? in_record : TEXT_AREA_SIZE;
}

}  // namespace

int text_in_record(const ArticleFileHeader& h) {
    return (h.text_end > 0 && h.text_end <= TEXT_AREA_SIZE) ? h.text_end : 0;
}

int body_start(const ArticleFileHeader& h) { return std::clamp<int>(h.body_offset, 0, record_limit(h)); }

int header_length(const ArticleFileHeader& h) { return std::max(body_start(h) - 2, 0); }

int parse_article_number(const char* word) {
    long long value = strtoll(word, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}
