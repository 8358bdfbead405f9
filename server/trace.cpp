// Trace lines: formatted in memory, then written with one stdio call, which
// holds the stream's lock, so lines of different threads never mix.
#include "server/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

void trace_line(const char* format, ...)
{
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        fwrite(small, 1, static_cast<size_t>(n), stdout);
    } else {
        // Only raw send blocks (the highest trace level) are this long.
        char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
            fwrite(big, 1, static_cast<size_t>(n), stdout);
            free(big);
        }
    }
    va_end(again);
}

int trace_clock() { return process_clock_ms(); }
