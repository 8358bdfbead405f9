// Trace lines: formatted in memory, then written with one stdio call, which
// holds the stream's lock, so lines of different threads never mix.
#include "base/trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"
#include "base/formatted_text.h"

void trace_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormattedText text(format, args);
    va_end(args);
    fwrite(text.data(), 1, static_cast<size_t>(text.length()), stdout);
}

int trace_clock() { return process_clock_ms(); }
