// Trace lines: formatted in memory, then written with one stdio call, which
// holds the stream's lock, so lines of different threads never mix.
#include "base/trace.h"

#include <cstdarg>
#include <cstdio>

#include "base/formatted_text.h"
#include "base/settings.h"
#include "platform/clock.h"

void trace_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormattedText text(format, args);
    va_end(args);
    fwrite(text.data(), 1, static_cast<size_t>(text.length()), stdout);
}

int trace_clock() { return process_clock_ms(); }

bool tracing(int level) {
    const int shown = settings.show_debug;
    return level <= 1 ? shown != 0 : shown >= level;
}

namespace {

// Writes "[<who>:<clock>] " and the formatted text as one line; the stream
// stays locked across both writes, so lines of different threads never mix.
// who is the client's last octet in three columns, "---" for the server
// itself or "..." for the header cache.
void write_prefixed(const char* who, const char* format, va_list args) {
    char prefix[32];
    int n = snprintf(prefix, sizeof prefix, "[%s:%8d] ", who, trace_clock());
    FormattedText text(format, args);
    flockfile(stdout);
    fwrite(prefix, 1, static_cast<size_t>(n), stdout);
    fwrite(text.data(), 1, static_cast<size_t>(text.length()), stdout);
    funlockfile(stdout);
}

}  // namespace

void trace_client(int level, const ClientAddress& client_addr, const char* format, ...) {
    if (!tracing(level)) return;
    char who[8];
    snprintf(who, sizeof who, "%3d", last_octet(client_addr));
    va_list args;
    va_start(args, format);
    write_prefixed(who, format, args);
    va_end(args);
}

namespace {

// The body of trace_server and trace_cache_line: the prefix names who.
void trace_as(const char* who, int level, const char* format, va_list args) {
    if (tracing(level)) write_prefixed(who, format, args);
}

}  // namespace

void trace_server(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_as("---", level, format, args);
    va_end(args);
}

void trace_cache_line(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_as("...", level, format, args);
    va_end(args);
}
