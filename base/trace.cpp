// Trace lines: formatted in memory, then written with one stdio call, which
// holds the stream's lock, so lines of different threads never mix.
#include "base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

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

// Writes prefix and the formatted text as one line, with one stdio call.
void write_prefixed(const char* prefix, int prefix_length, const char* format, va_list args) {
    FormattedText text(format, args);
    std::string line(prefix, static_cast<size_t>(prefix_length));
    line.append(text.data(), static_cast<size_t>(text.length()));
    fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

void trace_client(int level, uint32_t client_addr, const char* format, ...) {
    if (!tracing(level)) return;
    char prefix[32];
    int n = snprintf(prefix, sizeof prefix, "[%3d:%8d] ", last_octet(client_addr), trace_clock());
    va_list args;
    va_start(args, format);
    write_prefixed(prefix, n, format, args);
    va_end(args);
}

void trace_server(int level, const char* format, ...) {
    if (!tracing(level)) return;
    char prefix[32];
    int n = snprintf(prefix, sizeof prefix, "[---:%8d] ", trace_clock());
    va_list args;
    va_start(args, format);
    write_prefixed(prefix, n, format, args);
    va_end(args);
}

void trace_cache_line(int level, const char* format, ...) {
    if (!tracing(level)) return;
    char prefix[32];
    int n = snprintf(prefix, sizeof prefix, "[...:%8d] ", trace_clock());
    va_list args;
    va_start(args, format);
    write_prefixed(prefix, n, format, args);
    va_end(args);
}
