// Encoding and checking of the 40-byte article file head. The head is read
// and written byte by byte in little-endian order, so neither the record's
// in-memory layout nor the host's byte order ever reaches the disk.
#include "store/article_file.h"

#include <algorithm>
#include <cstring>

namespace {

void put16(unsigned char* out, int16_t value) {
    uint16_t v = static_cast<uint16_t>(value);
    out[0] = static_cast<unsigned char>(v & 0xFF);
    out[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

int16_t get16(const unsigned char* in) {
    return static_cast<int16_t>(static_cast<uint16_t>(in[0] | (in[1] << 8)));
}

int32_t get32(const unsigned char* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// A header value offset is either absent (-1) or points into the header part.
bool value_offset_ok(int16_t offset, int body_offset) {
    return offset == -1 || (offset >= 0 && offset < body_offset);
}

// Whether text[begin, end) reads as lines that a multi-line reply can carry
// as they are: every CR followed by LF and every LF preceded by CR, no NUL,
// and no line that is "." alone (a reply's end mark), nor, unless
// empty_lines, an empty line. complete: the part must end at a line end;
// otherwise it may stop inside its last line (the text area cuts a long
// article anywhere).
bool lines_sound(const char* text, int begin, int end, bool complete, bool empty_lines) {
    int line_start = begin;
    for (int p = begin; p < end; ++p) {
        char c = text[p];
        if (c == '\0' || c == '\n') return false;
        if (c != '\r') continue;
        if (p + 1 == end) return !complete;
        if (text[p + 1] != '\n') return false;
        int length = p - line_start;
        if ((length == 0 && !empty_lines) || (length == 1 && text[line_start] == '.')) return false;
        ++p;
        line_start = p + 1;
    }
    return !complete || line_start == end;
}

}  // namespace

void encode_article_head(const ArticleFileHeader& record, unsigned char out[ARTICLE_HEAD_SIZE]) {
    std::memcpy(out, ARTICLE_MAGIC, 4);
    put16(out + 4, record.reserved[0]);
    put16(out + 6, record.reserved[1]);
    put16(out + 8, record.reserved[2]);
    put16(out + 10, record.ref_cont_lines);
    put16(out + 12, record.msgid_offset);
    put16(out + 14, record.references_offset);
    put16(out + 16, record.subject_offset);
    put16(out + 18, record.from_offset);
    put16(out + 20, record.date_offset);
    put16(out + 22, record.body_offset);
    put16(out + 24, record.text_end);
    put16(out + 26, 0);  // padding
    put32(out + 28, record.lines);
    put32(out + 32, record.bytes);
    put32(out + 36, record.stored_time);
}

// Every number in the head comes from a file anybody may have put into the
// spool, and readers use them as offsets into the record and the file. So a
// head is accepted only when it holds together: the file is exactly head plus
// text, the header part lies inside the text area, every value offset points
// into the header part, and text_end says truthfully whether the whole text is
// in the area.
bool decode_article_record(const unsigned char* data, size_t len, long file_size, ArticleFileHeader* record) {
    if (len < static_cast<size_t>(ARTICLE_HEAD_SIZE) || len > static_cast<size_t>(ARTICLE_RECORD_SIZE))
        return false;
    if (std::memcmp(data, ARTICLE_MAGIC, 4) != 0) return false;

    ArticleFileHeader r;
    std::memcpy(r.magic, data, 4);
    r.reserved[0] = get16(data + 4);
    r.reserved[1] = get16(data + 6);
    r.reserved[2] = get16(data + 8);
    r.ref_cont_lines = get16(data + 10);
    r.msgid_offset = get16(data + 12);
    r.references_offset = get16(data + 14);
    r.subject_offset = get16(data + 16);
    r.from_offset = get16(data + 18);
    r.date_offset = get16(data + 20);
    r.body_offset = get16(data + 22);
    r.text_end = get16(data + 24);
    r.lines = get32(data + 28);
    r.bytes = get32(data + 32);
    r.stored_time = get32(data + 36);

    // The file is the head and exactly `bytes` bytes of text, and we were
    // given all of it that fits the text area.
    if (r.bytes < 0 || file_size != static_cast<long>(ARTICLE_HEAD_SIZE) + r.bytes) return false;
    size_t in_area = r.bytes < TEXT_AREA_SIZE ? static_cast<size_t>(r.bytes) : TEXT_AREA_SIZE;
    if (len != ARTICLE_HEAD_SIZE + in_area) return false;

    // The header part: "Message-ID: " and its value first, then up to the
    // empty line, all inside the text area.
    if (r.msgid_offset != 12) return false;
    if (r.body_offset < r.msgid_offset + 2 || r.body_offset > TEXT_AREA_SIZE || r.body_offset > r.bytes)
        return false;
    if (!value_offset_ok(r.references_offset, r.body_offset) ||
        !value_offset_ok(r.subject_offset, r.body_offset) || !value_offset_ok(r.from_offset, r.body_offset) ||
        !value_offset_ok(r.date_offset, r.body_offset))
        return false;
    if (r.ref_cont_lines < 0 || r.ref_cont_lines > r.body_offset) return false;

    // text_end: the whole length when the text fits the area, else -1.
    if (r.text_end == -1) {
        if (r.bytes <= TEXT_AREA_SIZE) return false;
    } else if (r.text_end != r.bytes || r.bytes > TEXT_AREA_SIZE) {
        return false;
    }

    // One more than the body lines, and a body line is at least one byte.
    if (r.lines < 1 || r.lines - 1 > r.bytes - r.body_offset) return false;

    std::memcpy(r.text, data + ARTICLE_HEAD_SIZE, in_area);
    std::memset(r.text + in_area, 0, TEXT_AREA_SIZE - in_area);

    // The text itself: every reply built from the record must stay
    // well-formed whatever the file holds. The header part is whole header
    // lines ended by the one empty line at body_offset (HEAD sends it less
    // that empty line, then its end mark); the body as far as the area holds
    // it is whole lines too, as POST stores them.
    const int body = r.body_offset;
    if (r.text[body - 2] != '\r' || r.text[body - 1] != '\n') return false;
    if (!lines_sound(r.text, 0, body - 2, true, false)) return false;
    bool whole = r.text_end != -1;
    if (!lines_sound(r.text, body, static_cast<int>(in_area), whole, true)) return false;

    *record = r;
    return true;
}

// Counts instead of walking byte by byte: every LF must follow a CR, and then
// the LFs use up as many CRs; any CR left over (but one at the very end,
// whose LF may start the next piece) stands alone. Lines are found with
// memchr, so a piece costs a few passes at memory speed.
bool TextCheck::add(const char* bytes, size_t length) {
    if (!sound_) return false;
    if (length == 0) return true;
    if (std::memchr(bytes, '\0', length) != nullptr) return fail();
    const char* end = bytes + length;
    size_t crs = static_cast<size_t>(std::count(bytes, end, '\r')) + (after_cr_ ? 1 : 0);
    size_t lfs = 0;
    const char* line = bytes;  // where the current line's bytes in this piece begin
    while (const void* found = std::memchr(line, '\n', static_cast<size_t>(end - line))) {
        const char* lf = static_cast<const char*>(found);
        if (lf == bytes ? !after_cr_ : lf[-1] != '\r') return fail();
        size_t before = static_cast<size_t>(lf - line);  // the line's bytes in this piece, CR included
        bool continued = line == bytes && line_length_ > 0;
        size_t line_bytes = before + (line == bytes ? line_length_ : 0);
        char first = continued ? line_first_ : *line;
        if (line_bytes == 2 && first == '.') return fail();
        ++lfs;
        line = lf + 1;
        line_length_ = 0;
    }
    if (line < end) {
        if (line_length_ == 0) line_first_ = *line;
        line_length_ += static_cast<size_t>(end - line);
    }
    after_cr_ = end[-1] == '\r';
    if (crs != lfs + (after_cr_ ? 1 : 0)) return fail();
    return true;
}
