// The stored form of a posted article: its first body part in the text area
// and the record written at the head of its file. cmd_post feeds these the
// lines it reads; the fuzz target and the tests feed them from memory, so the
// record they check is the one the server writes.
#pragma once

#include <cstdint>

#include "commands/post_text.h"
#include "store/article_file.h"

// The article text as far as it was read before storing began.
struct FirstPart {
    int body_offset;
    int text_end;  // whole text length when the article ended in the text area; else -1
    int lines;     // body lines read
    int held;      // length of the line held back in the line buffer; 0 none
};

// The line that ends posted text: "." alone (len counts its CR LF).
bool is_end_line(const char* line, int len);

// Takes one line of the first body part (len bytes with its CR LF). The "."
// line sets text_end; a line that would take the text past the text area is
// held back (held = len) for the file; any other is appended and counted.
// The first part is over once text_end >= 0 or held > 0.
void post_body_line(PostText* post, FirstPart* first, const char* line, int len);

// Writes "Message-ID: <message_id>\r\n" into the room reserved at the start of
// the text (the caller made the room exactly that long) and fills record:
// head fields, text area with the text so far, stored_time. For an article
// longer than the text area, lines and bytes hold the first part only until
// post_record_totals.
void fill_post_record(PostText* post, const FirstPart& first, const char* message_id, int32_t stored_time,
                      ArticleFileHeader* record);

// The final counts of an article whose body went on past the text area.
void post_record_totals(ArticleFileHeader* record, int64_t lines, int64_t bytes);
