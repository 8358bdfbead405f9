// Text work of POST: header lines into the stored text, the Date line, and
// the words of control messages. No I/O and no shared state.
#include "commands/post_text.h"

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "connection/input.h"

namespace {

struct KeywordName {
    const char* name;
    HeaderKeyword keyword;
};

// Tried in this order; the first that matches decides.
constexpr KeywordName KEYWORDS[] = {
    {"control:", HEADER_CONTROL},
    {"newsgroups:", HEADER_NEWSGROUPS},
    {"subject:", HEADER_SUBJECT},
    {"message-id:", HEADER_MESSAGE_ID},
    {"from:", HEADER_FROM},
    {"date:", HEADER_DATE},
    {"references:", HEADER_REFERENCES},
};

constexpr int SUBJECT_COPY = 256;
constexpr char EMPTY_LINE[] = "\r\n";

}  // namespace

HeaderKeyword header_keyword(const char* line, int* value_pos) {
    for (const KeywordName& k : KEYWORDS) {
        size_t n = strlen(k.name);
        if (strncasecmp(line, k.name, n) == 0) {
            *value_pos = skip_spaces(line, static_cast<int>(n));
            return k.keyword;
        }
    }
    return HEADER_OTHER;
}

int trim_header_blanks(char* line, int len) {
    // A line of "." and blanks keeps one blank: a lone "." stored in the
    // header part would end every reply that carries it.
    while (len > 3 && line[len - 3] == ' ' && !(len == 4 && line[0] == '.')) {
        line[len - 3] = '\r';
        line[len - 2] = '\n';
        line[len - 1] = '\0';
        --len;
    }
    return len;
}

void post_text_begin(PostText* post, int reserved) {
    memset(post->text, 0, sizeof post->text);
    post->length = reserved;
    post->control_offset = -1;
    post->newsgroups_offset = -1;
    post->subject_offset = -1;
    post->from_offset = -1;
    post->date_offset = -1;
    post->references_offset = -1;
    post->ref_cont_lines = 0;
    post->in_references = false;
    post->subject[0] = '\0';
}

int post_header_line(PostText* post, char* line, int len) {
    // Continuation lines of References are counted so readers can find the
    // whole value; any other line ends the run.
    if (post->in_references && (line[0] == ' ' || line[0] == '\t'))
        ++post->ref_cont_lines;
    else
        post->in_references = false;

    len = trim_header_blanks(line, len);
    int value_pos = 0;
    HeaderKeyword keyword = header_keyword(line, &value_pos);
    // The server gives every article its own Message-ID.
    if (keyword == HEADER_MESSAGE_ID) return HEADER_MORE;
    if (len == 2) return HEADER_END;
    // Room must stay for at least the empty line that ends the header part.
    if (post->length + len > TEXT_AREA_SIZE - 2) return HEADER_TOO_LONG;

    int offset = post->length + value_pos;
    switch (keyword) {
    case HEADER_CONTROL: post->control_offset = offset; break;
    case HEADER_NEWSGROUPS: post->newsgroups_offset = offset; break;
    case HEADER_SUBJECT: {
        post->subject_offset = offset;
        int n = len - value_pos;
        if (n > SUBJECT_COPY) n = SUBJECT_COPY;
        memcpy(post->subject, line + value_pos, n);
        post->subject[n] = '\0';
        break;
    }
    case HEADER_FROM: post->from_offset = offset; break;
    case HEADER_DATE: post->date_offset = offset; break;
    case HEADER_REFERENCES:
        post->references_offset = offset;
        post->ref_cont_lines = 0;
        post->in_references = true;
        break;
    default: break;
    }
    memcpy(post->text + post->length, line, len);
    post->length += len;
    return HEADER_MORE;
}

int post_header_complete(PostText* post, time_t now) {
    char date[128];
    int date_len = 0;
    if (post->date_offset < 0) date_len = format_date_line(date, sizeof date, now);
    if (post->length + date_len + 2 > TEXT_AREA_SIZE) return -1;
    if (date_len > 0) {
        post->date_offset = post->length + 6;  // past "Date: "
        memcpy(post->text + post->length, date, date_len);
        post->length += date_len;
    }
    memcpy(post->text + post->length, EMPTY_LINE, 2);
    post->length += 2;
    return post->length;
}

int format_date_line(char* out, size_t size, time_t now) {
    struct tm local;
    localtime_r(&now, &local);
    // The program never changes its locale, so day and month names are the
    // C locale's English abbreviations, as mail and news readers expect.
    char when[64];
    strftime(when, sizeof when, "%a, %d %b %Y %X", &local);
    // The offset in force now (summer time included), in minutes west of UTC.
    long west = -local.tm_gmtoff / 60;
    int n;
    if (west > 0)
        n = snprintf(out, size, "Date: %s -%02ld%02ld\r\n", when, west / 60, west % 60);
    else
        n = snprintf(out, size, "Date: %s +%02ld%02ld\r\n", when, -west / 60, -west % 60);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

ControlCommand control_subject_command(const char* subject) {
    if (value_starts_with(subject, "quor-exit")) return CONTROL_EXIT;
    if (value_starts_with(subject, "quor-expire")) return CONTROL_EXPIRE;
    if (value_starts_with(subject, "quor-restart")) return CONTROL_RESTART;
    if (value_starts_with(subject, "cancel")) return CONTROL_CANCEL;
    return CONTROL_NONE;
}

void cancel_target(const char* value, char* out, size_t size) {
    // The word starts at the 8th character, just past "cancel ".
    for (int i = 0; i < 7 && *value != '\0'; ++i) ++value;
    size_t n = 0;
    while (n + 1 < size && value[n] != '\0' && value[n] != ' ' && value[n] != '\t' && value[n] != '\r' &&
           value[n] != '\n') {
        out[n] = value[n];
        ++n;
    }
    if (size > 0) out[n] = '\0';
}

bool value_starts_with(const char* value, const char* word) {
    return strncasecmp(value, word, strlen(word)) == 0;
}

bool from_values_equal(const char* stored, size_t room, const char* mine) {
    size_t mine_len = 0;
    while (mine[mine_len] != '\0' && mine[mine_len] != '\r') ++mine_len;
    const void* cr = memchr(stored, '\r', room);
    if (cr == nullptr) return false;
    size_t stored_len = static_cast<size_t>(static_cast<const char*>(cr) - stored);
    if (mine_len == 0 || stored_len != mine_len) return false;
    return strncasecmp(stored, mine, mine_len) == 0;
}
