// Turning received bytes into lines.
#pragma once

#include <cstddef>

struct Session;

constexpr int MAX_LINE_TEXT = 1023;  // stored bytes of one line at most

constexpr int LINE_TOO_LONG = -1;  // a line longer than MAX_LINE_TEXT
constexpr int LINE_LOST = -2;      // read_text_line: the connection failed or timed out

// Reads one line into buf (text, CR LF, NUL; buf holds at least 1026 bytes).
// Returns the stored bytes + 2, or LINE_TOO_LONG for a line longer than 1023
// bytes (its first 1024 bytes are consumed; the rest follows as the next
// line). A socket failure or time-out ends the session.
int read_line(char* buf, Session* s);
// As read_line, but a failed refill returns LINE_LOST instead of ending the
// session, so a post can be undone before the session ends.
int read_text_line(char* buf, Session* s);
// The line cutting both readers share, apart from where bytes come from: it
// serves bytes from s->in_buf and calls refill(s) when they are used up.
// refill puts fresh bytes at the start of in_buf and returns their count, or
// 0 or less when no more can come (the reader then returns LINE_LOST and
// leaves the buffer empty). The fuzz target feeds it from memory.
int read_line_with(char* buf, Session* s, int (*refill)(Session* s));
int receive_block(char* buf, Session* s, int size);
int receive_text_block(char* buf, Session* s);

// First position at or after start whose character is not a space.
int skip_spaces(const char* line, int start);
// First character that is not a space, TAB or LF.
const char* skip_whitespace(const char* text);
