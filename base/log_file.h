// The connection log file (the logfile setting, a strftime pattern expanded
// at each write) and the local time stamps of its lines.
#pragma once

#include <cstddef>
#include <cstdio>

// Expands a strftime pattern against the current local time into out (at
// most 127 characters plus the NUL); false when the result is empty or would
// be longer.
bool expand_time_pattern(char* out, size_t size, const char* pattern);

// The current local time as "%Y-%m-%d %H:%M:%S".
void format_log_time(char* out, size_t size);

// Formats line_format (one "%s", the current local time as
// "%Y-%m-%d %H:%M:%S") into out.
void format_time_line(char* out, size_t size, const char* line_format);

// The log file of the moment, opened for appending; null when there is none.
FILE* open_log();

// Appends text to the file named by the logfile setting, expanded now, and
// closes it; nothing happens when logfile is empty or the file cannot be
// opened.
void append_log_text(const char* text);
