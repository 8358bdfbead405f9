// Assembling the stored record of a post. No I/O and no shared state.
#include "commands/post_assembly.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int MSGID_OFFSET = 12;  // length of "Message-ID: "

}  // namespace

// len counts the CR LF, so the end line ".\r\n" is 3 bytes, while a doubled dot ("..\r\n", 4
// bytes) is ordinary text.
bool is_end_line(const char* line, int len) { return len == 3 && line[0] == '.'; }

void post_body_line(PostText* post, FirstPart* first, const char* line, int len) {
    if (is_end_line(line, len)) {
        first->text_end = post->length;
        return;
    }
    // The line that would overflow is not split. Only its length is kept, and the caller writes it
    // from its line buffer at the start of the file's rest.
    if (post->length + len > TEXT_AREA_SIZE) {
        first->held = len;
        return;
    }
    memcpy(post->text + post->length, line, len);
    post->length += len;
    ++first->lines;
}

void fill_post_record(PostText* post, const FirstPart& first, const char* message_id, int32_t stored_time,
                      ArticleFileHeader* record) {
    char id_line[128];
    int id_len = snprintf(id_line, sizeof id_line, "Message-ID: %s\r\n", message_id);
    // id_len leaves out snprintf's NUL, so the reserved room is overwritten exactly and the header
    // text after it stays intact.
    memcpy(post->text, id_line, id_len);

    ArticleFileHeader& head = *record;
    memcpy(head.magic, ARTICLE_MAGIC, 4);
    head.reserved[0] = head.reserved[1] = head.reserved[2] = 0;
    head.ref_cont_lines = static_cast<int16_t>(post->ref_cont_lines);
    head.msgid_offset = MSGID_OFFSET;
    head.references_offset = static_cast<int16_t>(post->references_offset);
    head.subject_offset = static_cast<int16_t>(post->subject_offset);
    head.from_offset = static_cast<int16_t>(post->from_offset);
    head.date_offset = static_cast<int16_t>(post->date_offset);
    head.body_offset = static_cast<int16_t>(first.body_offset);
    head.text_end = static_cast<int16_t>(first.text_end);
    head.lines = first.lines + 1;
    head.bytes = post->length;
    head.stored_time = stored_time;
    // Zeroing first means the bytes past post->length in the stored text area are always zero.
    memset(head.text, 0, sizeof head.text);
    memcpy(head.text, post->text, post->length);
}

void post_record_totals(ArticleFileHeader* record, int64_t lines, int64_t bytes) {
    // The same +1 as fill_post_record applies, so short and long articles count lines alike.
    record->lines = static_cast<int32_t>(lines + 1);
    record->bytes = static_cast<int32_t>(bytes);
}
