// Formatting of XOVER and XHDR lines from a cached article head, and the
// reading of their ranges.
//
// Every read of the text area is bounded by header_limit: offsets come from
// files on disk and may be damaged, and the area past the stored text may
// hold bytes of an earlier cache entry.

#include "commands/overview_text.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "store/article_file.h"
#include "store/spool.h"

namespace {

constexpr int MESSAGE_ID_VALUE = 12;  // just after "Message-ID: "

void emit(const TextSink& out, const char* bytes, size_t length) {
    if (length > 0) out.write(out.context, bytes, length);
}

void emit(const TextSink& out, const char* text) { emit(out, text, strlen(text)); }

// Writes a header value with each TAB, CR, LF and NUL made a blank: inside an
// overview line a TAB would start a new field (a poster could forge the From
// or Message-ID a newsreader shows) and a line end would start a new line.
// The stored article keeps its bytes; only the listing is cleaned.
void emit_value_bytes(const TextSink& out, const char* bytes, size_t length) {
    char clean[256];
    while (length > 0) {
        size_t n = length < sizeof clean ? length : sizeof clean;
        for (size_t i = 0; i < n; ++i) {
            char c = bytes[i];
            clean[i] = (c == '\t' || c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
        }
        emit(out, clean, n);
        bytes += n;
        length -= n;
    }
}

// End of the header part within the text area: the first body byte when that
// lies inside the area, never past the stored text's length.
int header_limit(const ArticleFileHeader& h) {
    int limit = TEXT_AREA_SIZE;
    if (h.body_offset > 0 && h.body_offset < limit) limit = h.body_offset;
    if (h.bytes > 0 && h.bytes < limit) limit = h.bytes;
    return limit;
}

// Position of the first CR at or after start, or limit when there is none.
int line_end(const ArticleFileHeader& h, int start, int limit) {
    int p = start;
    while (p < limit && h.text[p] != '\r') ++p;
    return p;
}

// The value at offset up to its CR; nothing for an offset outside the header.
void emit_value(const TextSink& out, const ArticleFileHeader& h, int offset) {
    int limit = header_limit(h);
    if (offset < 0 || offset >= limit) return;
    emit_value_bytes(out, h.text + offset, line_end(h, offset, limit) - offset);
}

// The value at start with its folding undone: each CR LF before a
// continuation line (one that starts with a blank or a TAB) is dropped; the
// continuation's first blank is dropped too where drop_blank is set.
void emit_unfolded(const TextSink& out, const ArticleFileHeader& h, int start, bool drop_blank = false) {
    const int limit = header_limit(h);
    for (;;) {
        int end = line_end(h, start, limit);
        emit_value_bytes(out, h.text + start, end - start);
        if (end + 2 >= limit || h.text[end + 1] != '\n' ||
            (h.text[end + 2] != ' ' && h.text[end + 2] != '\t'))
            return;
        start = drop_blank ? end + 3 : end + 2;
    }
}

// The Subject with its continuation lines appended directly, each without its
// leading blank or TAB.
void emit_subject(const TextSink& out, const ArticleFileHeader& h) {
    int start = h.subject_offset;
    if (start < 0 || start >= header_limit(h)) return;
    emit_unfolded(out, h, start, true);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The References line and its continuation_lines following lines, cut into
// words at blanks, TABs and line ends and joined by single blanks.
void emit_references(const TextSink& out, const ArticleFileHeader& h, int continuation_lines) {
    int limit = header_limit(h);
    int p = h.references_offset;
    if (p < 0 || p >= limit) return;
    int lines_left = 1 + (continuation_lines > 0 ? continuation_lines : 0);
    bool first = true;
    while (p < limit) {
        if (h.text[p] == '\r') {
            if (--lines_left == 0) return;
            ++p;
            continue;
        }
        if (is_separator(h.text[p])) {
            ++p;
            continue;
        }
        int start = p;
        while (p < limit && !is_separator(h.text[p])) ++p;
        if (!first) emit(out, " ", 1);
        emit_value_bytes(out, h.text + start, p - start);
        first = false;
    }
}

void emit_number(const TextSink& out, const char* format, int a, int b = 0) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, format, a, b);
    emit(out, buf, static_cast<size_t>(n));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Reads a decimal integer as "%d" would (leading white space, optional sign),
// clamping values beyond the int range. Advances p past it.
bool read_int(const char*& p, int* value) {
    const char* q = skip_blanks(p);
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    long long v = 0;
    while (*q >= '0' && *q <= '9') {
        if (v <= INT_MAX) v = v * 10 + (*q - '0');
        ++q;
    }
    if (negative) v = -v;
    *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    p = q;
    return true;
}

// The text after the command word (and the blanks after it).
const char* after_command_word(const char* line) {
    const char* p = line;
    while (*p && !is_blank(*p)) ++p;
    return p;
}

// The headers a listing serves by name.
enum HeaderField {
    FIELD_SUBJECT,
    FIELD_FROM,
    FIELD_DATE,
    FIELD_LINES,
    FIELD_MESSAGE_ID,
    FIELD_REFERENCES,
    FIELD_BYTES,
    FIELD_PATH,
    FIELD_STORED,  // any other: looked up in the stored head
};

// The field name asks for. by_prefix: the six known names match by their
// start (XHDR's old rule); otherwise the whole name must match.
HeaderField header_field(const char* name, bool by_prefix) {
    static const struct {
        const char* name;
        HeaderField field;
    } known[] = {
        {"subject", FIELD_SUBJECT},
        {"from", FIELD_FROM},
        {"date", FIELD_DATE},
        {"lines", FIELD_LINES},
        {"Message-ID", FIELD_MESSAGE_ID},
        {"references", FIELD_REFERENCES},
    };
    for (const auto& k : known)
        if (by_prefix ? strncasecmp(name, k.name, strlen(k.name)) == 0 : strcasecmp(name, k.name) == 0)
            return k.field;
    if (strcasecmp(name, ":lines") == 0) return FIELD_LINES;
    if (strcasecmp(name, ":bytes") == 0) return FIELD_BYTES;
    if (strcasecmp(name, "path") == 0) return FIELD_PATH;
    return FIELD_STORED;
}

// Where the value of the first header line called name (whole name, any
// case) starts in the stored head, past the colon and the blanks after it;
// -1 when the head has none.
int find_stored_header(const ArticleFileHeader& h, const char* name) {
    const int n = static_cast<int>(strlen(name));
    if (n == 0) return -1;
    const int limit = header_limit(h);
    int p = 0;
    while (p < limit) {
        if (p + n < limit && strncasecmp(h.text + p, name, n) == 0 && h.text[p + n] == ':') {
            int v = p + n + 1;
            while (v < limit && (h.text[v] == ' ' || h.text[v] == '\t')) ++v;
            return v;
        }
        p = line_end(h, p, limit) + 1;
        if (p < limit && h.text[p] == '\n') ++p;
    }
    return -1;
}

// " " and the Message-ID, made afresh from the group and number whatever the
// stored text says, and CR LF.
void emit_message_id(const TextSink& out, int group_id, int number, const char* host) {
    char id[MESSAGE_ID_SIZE];
    message_id_text(id, sizeof id, static_cast<unsigned>(group_id), static_cast<unsigned>(number), host);
    emit(out, " ", 1);
    emit(out, id);
    emit(out, "\r\n", 2);
}

// " ", the server's own Path and CR LF.
void emit_path(const TextSink& out, const char* host) {
    emit(out, " ", 1);
    emit(out, host);
    emit(out, "\r\n", 2);
}

}  // namespace

bool parse_overview_range(const char* line, ArticleRange* range) {
    const char* p = after_command_word(line);
    int first;
    if (!read_int(p, &first)) return false;
    range->first = first;
    range->last = first;
    p = skip_blanks(p);
    if (*p != '-') return true;
    ++p;
    int last;
    // "n-" with no second number runs to the group's end.
    range->last = read_int(p, &last) ? last : INT_MAX;
    return true;
}

bool parse_header_request(const char* line, char* name, size_t name_size, HeaderRequest* request) {
    const char* p = skip_blanks(line);
    p = after_command_word(p);
    p = skip_blanks(p);
    if (*p == '\0') return false;
    size_t n = 0;
    while (*p && !is_blank(*p)) {
        if (n + 1 < name_size) name[n++] = *p;
        ++p;
    }
    if (name_size > 0) name[n] = '\0';
    p = skip_blanks(p);
    if (*p == '\0') {
        request->target = TARGET_CURRENT;
        return true;
    }
    if (*p == '<') {
        const char* end = p;
        while (*end && !is_blank(*end)) ++end;
        // A Message-ID is the last word of the line.
        if (*skip_blanks(end) != '\0') return false;
        request->target = TARGET_MESSAGE_ID;
        request->message_id = p;
        request->message_id_size = static_cast<size_t>(end - p);
        return true;
    }
    int first, last;
    if (!read_int(p, &first)) return false;
    if (*p != '-') {
        // One number: nothing may follow it, so "1 - 5" stays malformed.
        if (*skip_blanks(p) != '\0') return false;
        last = first;
    } else {
        ++p;
        // "n-" runs to the group's last article, as for XOVER: newsreaders
        // ask for new headers that way.
        if (!read_int(p, &last)) {
            if (*skip_blanks(p) != '\0') return false;
            last = INT_MAX;
        }
    }
    request->target = TARGET_RANGE;
    request->range = {first, last};
    return true;
}

bool words_after_argument(const char* line) {
    const char* p = after_command_word(skip_blanks(line));
    p = skip_blanks(p);
    // "< <id>": a lone "<" before a Message-ID that brings its own is one
    // argument, as the argument reader takes it.
    if (p[0] == '<' && p[1] == ' ' && p[2] == '<') p += 2;
    while (*p && !is_blank(*p)) ++p;
    return *skip_blanks(p) != '\0';
}

bool clip_range(ArticleRange range, int low, int high, long long* from, long long* to) {
    long long start = range.first;
    if (start < low) start = low;
    if (start < 1) start = 1;
    long long end = range.last < high ? range.last : high;
    *from = start;
    *to = end;
    return start <= end;
}

void write_overview_line(const TextSink& out, int number, const ArticleFileHeader& h) {
    emit_number(out, "%-d\t", number);
    emit_subject(out, h);
    emit(out, "\t", 1);
    emit_value(out, h, h.from_offset);
    emit(out, " \t", 2);
    emit_value(out, h, h.date_offset);
    emit(out, "\t", 1);
    emit_value(out, h, MESSAGE_ID_VALUE);
    emit(out, "\t", 1);
    if (h.references_offset > 0 && h.ref_cont_lines >= 0) emit_references(out, h, h.ref_cont_lines);
    emit(out, "\t", 1);
    emit_number(out, "%d\t%d\r\n", h.bytes, h.lines);
}

ListedHeader listed_header(HeaderListing listing, const char* name) {
    return ListedHeader{listing, name, header_field(name, listing == LISTING_XHDR)};
}

void write_header_line(const TextSink& out, HeaderListing listing, const char* name, const char* label,
                       int number, const ArticleFileHeader& h, int group_id, const char* host) {
    write_listed_header_line(out, listed_header(listing, name), label, number, h, group_id, host);
}

void write_listed_header_line(const TextSink& out, const ListedHeader& header, const char* label, int number,
                              const ArticleFileHeader& h, int group_id, const char* host) {
    const HeaderListing listing = header.listing;
    const char* const name = header.name;
    emit(out, label);
    switch (static_cast<HeaderField>(header.field)) {
    case FIELD_SUBJECT:
        emit(out, " ", 1);
        emit_subject(out, h);
        emit(out, "\r\n", 2);
        return;
    case FIELD_FROM:
        emit(out, " ", 1);
        emit_value(out, h, h.from_offset);
        emit(out, "\r\n", 2);
        return;
    case FIELD_DATE:
        emit(out, " ", 1);
        emit_value(out, h, h.date_offset);
        emit(out, "\r\n", 2);
        return;
    case FIELD_LINES: emit_number(out, " %d\r\n", h.lines); return;
    case FIELD_BYTES: emit_number(out, " %d\r\n", h.bytes); return;
    case FIELD_MESSAGE_ID: emit_message_id(out, group_id, number, host); return;
    case FIELD_PATH: emit_path(out, host); return;
    case FIELD_REFERENCES:
        if (h.references_offset >= 1) {
            emit(out, " ", 1);
            emit_references(out, h, h.ref_cont_lines);
            emit(out, "\r\n", 2);
            return;
        }
        break;
    case FIELD_STORED: {
        int value = find_stored_header(h, name);
        if (value >= 0) {
            emit(out, " ", 1);
            emit_unfolded(out, h, value);
            emit(out, "\r\n", 2);
            return;
        }
        break;
    }
    }
    // No such header in this article: HDR gives the number, a blank and the
    // empty value; XHDR keeps its "(none)".
    emit(out, listing == LISTING_XHDR ? " (none)\r\n" : " \r\n");
}

void write_xhdr_line(const TextSink& out, const char* name, int number, const ArticleFileHeader& h,
                     int group_id, const char* host) {
    char label[16];
    snprintf(label, sizeof label, "%-d", number);
    write_header_line(out, LISTING_XHDR, name, label, number, h, group_id, host);
}

bool header_in_overview(const ListedHeader& header) { return header.field != FIELD_STORED; }

bool write_header_line_from_overview(const TextSink& out, const ListedHeader& header, const char* label,
                                     int number, const char* overview, size_t length, int group_id,
                                     const char* host) {
    const HeaderField field = static_cast<HeaderField>(header.field);
    if (field == FIELD_STORED) return false;
    // The seven fields: Subject, From + " ", Date, Message-ID, References,
    // bytes, lines; the last ends in CR LF.
    if (length < 2 || overview[length - 2] != '\r' || overview[length - 1] != '\n') return false;
    const char* const end = overview + length - 2;
    const char* start[7];
    size_t size[7];
    const char* p = overview;
    for (int i = 0; i < 7; ++i) {
        const char* stop = end;
        if (i < 6) {
            stop = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
            if (!stop) return false;
        }
        start[i] = p;
        size[i] = static_cast<size_t>(stop - p);
        p = stop + 1;
    }
    int shown;
    switch (field) {
    case FIELD_SUBJECT: shown = 0; break;
    case FIELD_FROM:
        // The overview's From ends in a blank the header listings leave out.
        if (size[1] == 0 || start[1][size[1] - 1] != ' ') return false;
        --size[1];
        shown = 1;
        break;
    case FIELD_DATE: shown = 2; break;
    case FIELD_REFERENCES:
        // An empty field is a head without References, or one whose value
        // the overview leaves out: only the head tells them apart.
        if (size[4] == 0) return false;
        shown = 4;
        break;
    case FIELD_BYTES: shown = 5; break;
    case FIELD_LINES: shown = 6; break;
    case FIELD_MESSAGE_ID:
        emit(out, label);
        emit_message_id(out, group_id, number, host);
        return true;
    case FIELD_PATH:
        emit(out, label);
        emit_path(out, host);
        return true;
    default: return false;
    }
    emit(out, label);
    emit(out, " ", 1);
    emit(out, start[shown], size[shown]);
    emit(out, "\r\n", 2);
    return true;
}
