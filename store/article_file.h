// The article file: a 40-byte little-endian head followed by the article text.
// In memory the head is followed by a 2048-byte text area (2088 bytes in all).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ARTICLE_HEAD_SIZE = 40;
constexpr int TEXT_AREA_SIZE = 2048;
constexpr int ARTICLE_RECORD_SIZE = ARTICLE_HEAD_SIZE + TEXT_AREA_SIZE;
// The first four bytes of every article file.
constexpr char ARTICLE_MAGIC[4] = {'q', 'u', 'o', 'r'};

struct ArticleFileHeader {
    char magic[4];              // ARTICLE_MAGIC
    int16_t reserved[3];        // 0
    int16_t ref_cont_lines;     // continuation lines after the References line
    int16_t msgid_offset;       // always 12
    int16_t references_offset;  // -1 when there are no References
    int16_t subject_offset;
    int16_t from_offset;
    int16_t date_offset;
    int16_t body_offset;        // first body byte, just past the empty line
    int16_t text_end;           // whole text length when it fits the text area, else -1
    int32_t lines;              // body lines + 1; -1 in memory for a missing article
    int32_t bytes;              // length of the whole text
    int32_t stored_time;        // calendar time of storing
    char text[TEXT_AREA_SIZE];  // the first up to 2048 bytes of the text
};

// Writes the 40-byte head of record into out: ARTICLE_MAGIC, then the
// fields, little-endian.
void encode_article_head(const ArticleFileHeader& record, unsigned char out[ARTICLE_HEAD_SIZE]);

// Reads a record from the first len bytes of a file (len <= 2088) whose total
// size is file_size. Returns false when the bytes are not an article: the
// magic differs, an offset or length does not fit the text read or the file,
// or the text in the record is damaged: the header part is not whole CR LF
// lines ended by the empty line at body_offset, or the header part or the
// body in the record holds a NUL, a lone CR or LF, or a line "." alone. A
// false result leaves record unspecified.
bool decode_article_record(const unsigned char* data, size_t len, long file_size, ArticleFileHeader* record);

// Follows a stored text while it is sent, piece by piece, from a line start
// on: whether the bytes can still be a text as POST stores it, and so be
// sent as a multi-line reply's text without ending it early. A stored text
// holds no NUL, has CR only right before LF and LF only right after CR, and
// no line "." alone (such a line is stored with its dot doubled). A file
// damaged or rewritten under the server can break each rule; the first
// broken one makes every later add false.
class TextCheck {
public:
    // Takes the next length bytes; false once the text is not sound.
    bool add(const char* bytes, size_t length);
    // Whether everything taken is sound and ends at a line end (as a whole
    // stored text does).
    bool complete() const { return sound_ && last_ == '\n'; }

private:
    // The two bytes before the next one; at the start, the line end before
    // the text's first line.
    char before_last_ = '\r';
    char last_ = '\n';
    bool sound_ = true;
};
