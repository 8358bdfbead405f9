// The text of XOVER and XHDR lines and the reading of their ranges. These
// helpers touch no session or store state, so the exact bytes can be checked
// without a running server.
#pragma once

#include <cstddef>

struct ArticleFileHeader;

// Where formatted bytes go: the session's output buffer in the server, a
// string in tests.
struct TextSink {
    void (*write)(void* context, const char* bytes, size_t length);
    void* context;
};

// An inclusive range of article numbers as the client wrote it.
struct ArticleRange {
    int first;
    int last;
};

// Reads the XOVER range from the text after the command word: "a-b" (blanks
// allowed around the "-"), "n" (n alone) or "n-" (n up to the group's last
// article, last = 2147483647). False when no number can be read.
bool parse_overview_range(const char* line, ArticleRange* range);

// Reads an XHDR request line: command word, header name, then "a-b" with the
// "-" directly after the first number. False unless all three are present.
// name must hold name_size bytes; a longer name is cut.
bool parse_xhdr_request(const char* line, char* name, size_t name_size, ArticleRange* range);

// The part of range that can name existing articles of a group whose numbers
// run from low to high. Numbers below 1 are dropped: the walk hands every
// number to the cache as it is, and 0 and -1 mean "first" and "last" there.
// Returns false when nothing is left; the bounds are 64-bit so a walk can
// step past 2147483647 without overflow.
bool clip_range(ArticleRange range, int low, int high, long long* from, long long* to);

// One overview line: number, Subject (unfolded), From + " ", Date,
// Message-ID, References (words joined by single blanks), bytes, lines.
// Fields are TAB-separated; the line ends in CR LF. In every header value
// (here and in XHDR lines) each TAB, CR, LF and NUL is written as a blank.
void write_overview_line(const TextSink& out, int number, const ArticleFileHeader& header);

// One XHDR line for the header named by name (matched by its start, without
// regard to case): number, a blank and the value, CR LF. The Message-ID is
// built from group_id, number and host. A name matching none of the known
// headers gives " (none)".
void write_xhdr_line(const TextSink& out, const char* name, int number, const ArticleFileHeader& header,
                     int group_id, const char* host);
