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

// What a header listing (XHDR, HDR) asks about: the current article, a
// range in the current group, or the article a Message-ID names.
enum HeaderTarget { TARGET_CURRENT, TARGET_RANGE, TARGET_MESSAGE_ID };

struct HeaderRequest {
    HeaderTarget target;
    ArticleRange range;      // TARGET_RANGE
    const char* message_id;  // TARGET_MESSAGE_ID: the word inside the line,
    size_t message_id_size;  //   and its length
};

// Reads a header listing line: command word, header name, then nothing (the
// current article), "<...>" (a Message-ID, with nothing after it), "a-b" with
// the "-" directly after the first number, "n-" (n up to the group's last
// article) or "n" alone. False without a name or with any other argument.
// name must hold name_size bytes; a longer name is cut.
bool parse_header_request(const char* line, char* name, size_t name_size, HeaderRequest* request);

// Whether anything but blanks follows the first argument of a command line
// (the word after the command word; a lone "<" before a Message-ID that
// brings its own is part of it, as first_argument takes it): XOVER's
// Message-ID form takes nothing more.
bool words_after_argument(const char* line);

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

// The two header listings differ in how they match names and show what is
// missing. XHDR matches the six names it has always known (Subject, From,
// Date, Lines, Message-ID, References) by their start, without regard to
// case, and writes " (none)" for a missing header; HDR matches whole names
// and leaves the value empty.
enum HeaderListing { LISTING_XHDR, LISTING_HDR };

// One header listing line: label (the article number, or what stands for it
// in the Message-ID form), a blank and the value of the header called name,
// CR LF. Besides the six names: ":bytes" and ":lines" (the overview's Bytes
// and Lines), "Path" (the server's own, as HEAD shows it) and any other header
// as stored in the article's head, its folding undone. The Message-ID is built
// from group_id, number and host.
void write_header_line(const TextSink& out, HeaderListing listing, const char* name, const char* label,
                       int number, const ArticleFileHeader& header, int group_id, const char* host);

// A header name as a listing matches it, worked out once for all the lines
// of a listing.
struct ListedHeader {
    HeaderListing listing;
    const char* name;
    int field;  // which of the names the listings know, or none of them
};
ListedHeader listed_header(HeaderListing listing, const char* name);

// write_header_line for a name worked out by listed_header.
void write_listed_header_line(const TextSink& out, const ListedHeader& header, const char* label, int number,
                              const ArticleFileHeader& h, int group_id, const char* host);

// Whether write_header_line_from_overview can serve the header (it may still
// leave References of some articles to the head).
bool header_in_overview(const ListedHeader& header);

// The line write_listed_header_line writes, made from the article's overview
// line instead of its head: overview (length bytes) is the overview line after
// its number field and TAB, CR LF included. Serves what the overview holds
// (Subject, From, Date, References, bytes and lines) and what needs no head
// (Message-ID, Path). Returns false, and writes nothing, for any other header
// and for References where the overview field is empty (a head without the
// header and one whose value the overview leaves out look the same there).
bool write_header_line_from_overview(const TextSink& out, const ListedHeader& header, const char* label,
                                     int number, const char* overview, size_t length, int group_id,
                                     const char* host);

// The XHDR line of article number: write_header_line with the number as label.
void write_xhdr_line(const TextSink& out, const char* name, int number, const ArticleFileHeader& header,
                     int group_id, const char* host);
