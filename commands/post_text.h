// The parts of POST that work on text alone: assembling the header part of a
// posted article, the generated Date line, and reading control commands.
// cmd_post (commands.h) drives them with the lines it reads from the client.
#pragma once

#include <cstddef>
#include <ctime>

#include "store/article_file.h"

// Header names POST records (matched at the start of a line, any case).
enum HeaderKeyword {
    HEADER_OTHER = 0,
    HEADER_CONTROL,
    HEADER_NEWSGROUPS,
    HEADER_SUBJECT,
    HEADER_MESSAGE_ID,
    HEADER_FROM,
    HEADER_DATE,
    HEADER_REFERENCES,
};

// Which recorded header, if any, the line starts with. For a match,
// *value_pos is where the value starts: after the name, its colon and any
// spaces (TABs are part of the value).
HeaderKeyword header_keyword(const char* line, int* value_pos);

// Removes blanks (not TABs) just before the CR LF of a line of length len
// (CR LF counted), keeping at least one character before the CR LF, and one
// blank after a lone ".". The line stays NUL-terminated; returns the new
// length.
int trim_header_blanks(char* line, int len);

// The stored text of a post while its header part is read: the room reserved
// for the Message-ID line, the client's header lines, the Date line and the
// empty line, then as much of the body as fits the record's text area.
struct PostText {
    char text[TEXT_AREA_SIZE];
    int length;          // bytes of text so far
    int control_offset;  // value offsets in text; -1 until seen
    int newsgroups_offset;
    int subject_offset;
    int from_offset;
    int date_offset;
    int references_offset;
    int ref_cont_lines;  // continuation lines right after References
    bool in_references;  // the previous line was References or its continuation
    char subject[257];   // first 256 bytes of the Subject value, NUL-terminated
};

// Starts a post whose text begins with reserved bytes of Message-ID room.
void post_text_begin(PostText* post, int reserved);

// Results of post_header_line.
constexpr int HEADER_MORE = 0;       // go on with the next header line
constexpr int HEADER_END = 1;        // the empty line: the header part is over
constexpr int HEADER_TOO_LONG = -1;  // the header part cannot fit the text area

// Takes one header line (len bytes with its CR LF, NUL after; trimmed in
// place). Message-ID lines are dropped; every other line is appended and its
// recorded value offsets noted. HEADER_TOO_LONG leaves the text unchanged.
int post_header_line(PostText* post, char* line, int len);

// Appends a generated Date line (when the client sent none) and the empty
// line. Returns the body offset, or -1 when they do not fit; the text is then
// unchanged.
int post_header_complete(PostText* post, time_t now);

// Formats the Date line for now in local time: "Date: <time> +hhmm\r\n" with
// the zone offset in force at that moment. Returns its length.
int format_date_line(char* out, size_t size, time_t now);

// What a Subject posted to the control group asks for.
enum ControlCommand {
    CONTROL_NONE = 0,
    CONTROL_EXIT,
    CONTROL_EXPIRE,
    CONTROL_RESTART,
    CONTROL_CANCEL,
};
ControlCommand control_subject_command(const char* subject);

// Copies the Message-ID word of a cancel ("cancel <id>"): the text from the
// 8th character up to the next blank, TAB, CR or LF, cut to fit size.
void cancel_target(const char* value, char* out, size_t size);

// True when a header value starts with word, ignoring case.
bool value_starts_with(const char* value, const char* word);

// Does the From value of a stored article (at most room bytes, ending at a
// CR) equal a control message's From value (ending at a CR or NUL), ignoring
// case? An empty value or one without its CR never matches.
bool from_values_equal(const char* stored, size_t room, const char* mine);
