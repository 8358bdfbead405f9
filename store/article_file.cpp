// Encoding and checking of the 40-byte article file head. The head is read
// and written byte by byte in little-endian order, so neither the record's
// in-memory layout nor the host's byte order ever reaches the disk.
#include "store/article_file.h"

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

namespace {

// Whether byte c, after the bytes p2 and p1 (p1 right before c), breaks the
// stored form. Each rule looks back only, so a text cut anywhere into pieces
// is judged the same: a NUL; an LF not after a CR; a CR not followed by an
// LF (seen at the byte after it); a line "." alone (seen at its CR, after
// the LF before the dot).
inline bool breaks_form(unsigned char c, unsigned char p1, unsigned char p2) {
    return c == 0 || (c == '\n' && p1 != '\r') || (p1 == '\r' && c != '\n') ||
           (c == '\r' && p1 == '.' && p2 == '\n');
}

// The same rules over 16 bytes at once (one vector instruction per rule on
// most machines): lanes that break the form are non-zero.
typedef signed char Lanes __attribute__((vector_size(16)));
constexpr size_t LANES = sizeof(Lanes);

inline Lanes broken_lanes(const char* at) {
    Lanes c, p1, p2;
    std::memcpy(&c, at, LANES);
    std::memcpy(&p1, at - 1, LANES);
    std::memcpy(&p2, at - 2, LANES);
    const Lanes zero = {}, lf = zero + '\n', cr = zero + '\r', dot = zero + '.';
    return (c == zero) | ((c == lf) & (p1 != cr)) | ((p1 == cr) & (c != lf)) |
           ((c == cr) & (p1 == dot) & (p2 == lf));
}

}  // namespace

// The first two bytes of a piece are judged with the bytes kept from the
// piece before; the rest in 16-byte steps with no branch per byte, and the
// last few one by one.
bool TextCheck::add(const char* bytes, size_t length) {
    if (!sound_) return false;
    if (length == 0) return true;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
    bool bad = breaks_form(b[0], static_cast<unsigned char>(last_), static_cast<unsigned char>(before_last_));
    if (length > 1) bad = bad || breaks_form(b[1], b[0], static_cast<unsigned char>(last_));
    size_t i = 2;
    Lanes any = {};
    for (; i + LANES <= length; i += LANES) any |= broken_lanes(bytes + i);
    for (size_t k = 0; k < LANES; ++k) bad = bad || any[k] != 0;
    for (; i < length; ++i) bad = bad || breaks_form(b[i], b[i - 1], b[i - 2]);
    before_last_ = length > 1 ? bytes[length - 2] : last_;
    last_ = bytes[length - 1];
    if (bad) sound_ = false;
    return sound_;
}
