// Trace lines: one formatted print per line to standard output.
#pragma once

#include <cstdint>

#include "base/client_address.h"

// Formats and writes one trace line with a single write, so lines of
// different threads never mix.
void trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether trace lines of level are shown. Level 1, the ordinary trace, is on
// at any trace level (show_debug) but 0; the levels of more detail, 2 and up,
// need show_debug at least that level.
bool tracing(int level);

// Writes one trace line about a client's connection when tracing(level):
// the prefix "[ooo:mmmmmmmm] " (last_octet of client_addr and trace_clock()),
// then the formatted text.
void trace_client(int level, const ClientAddress& client_addr, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for the server itself, with the prefix "[---:mmmmmmmm] ".
void trace_server(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for the header cache, with the prefix "[...:mmmmmmmm] ".
void trace_cache_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Milliseconds since the process started (the second field of every prefix).
int trace_clock();

// The first field of a connection's prefix: the last octet of an IPv4
// client, the last byte of an IPv6 one.
inline int last_octet(const ClientAddress& addr) { return addr.last_byte(); }
