// Trace lines: one formatted print per line to standard output.
#pragma once

#include <cstdint>

// Formats and writes one trace line with a single write, so lines of
// different threads never mix.
void trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds since the process started (the second field of every prefix).
int trace_clock();

// Last octet of an address in network byte order (the first field of a
// connection's prefix).
inline int last_octet(uint32_t addr) { return (addr >> 24) & 0xFF; }
