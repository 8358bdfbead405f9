// The connection log file and its time stamps.
#include "base/log_file.h"

#include <ctime>

#include "base/settings.h"

namespace {

// Longest expanded file name of the log and console patterns.
constexpr size_t MAX_EXPANDED_NAME = 127;

}  // namespace

bool expand_time_pattern(char* out, size_t size, const char* pattern) {
    if (size == 0) return false;
    // strftime gets the smaller of the buffer and 127 characters: with size 200 the limit is 127,
    // so a longer expansion returns 0 and is refused.
    size_t limit = size - 1 < MAX_EXPANDED_NAME ? size - 1 : MAX_EXPANDED_NAME;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    size_t n = strftime(out, limit + 1, pattern, &local);
    // strftime leaves out unspecified when it returns 0, so it is made empty.
    if (n == 0) out[0] = '\0';
    return n > 0;
}

void format_log_time(char* out, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(out, size, "%Y-%m-%d %H:%M:%S", &local) == 0 && size > 0) out[0] = '\0';
}

void format_time_line(char* out, size_t size, const char* line_format) {
    char stamp[32];
    format_log_time(stamp, sizeof stamp);
    snprintf(out, size, line_format, stamp);
}

FILE* open_log() {
    if (settings.logfile[0] == '\0') return nullptr;
    char name[MAX_EXPANDED_NAME + 1];
    if (!expand_time_pattern(name, sizeof name, settings.logfile)) return nullptr;
    // The pattern is expanded at each open, so a pattern holding the date moves to a new file when
    // the date changes.
    return fopen(name, "a");
}

void append_log_text(const char* text) {
    FILE* f = open_log();
    if (f == nullptr) return;
    // Opened and closed for each text, so the text is flushed to the file before this returns.
    fputs(text, f);
    fclose(f);
}
