// Conversion of the NEWGROUPS date and time to calendar time.

#include "commands/newgroups_time.h"

#include <strings.h>

#include <cstring>
#include <ctime>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// Copies the next blank-separated word of *p into word (cut to size - 1) and
// advances *p past it; false at the end of the line.
bool next_word(const char** p, char* word, size_t size) {
    const char* q = *p;
    while (is_blank(*q)) ++q;
    if (is_line_end(*q)) return false;
    size_t n = 0;
    while (!is_blank(*q) && !is_line_end(*q)) {
        if (n + 1 < size) word[n++] = *q;
        ++q;
    }
    word[n] = '\0';
    *p = q;
    return true;
}

// The value of count decimal digits at text; false if any is not a digit.
bool digits(const char* text, int count, int* value) {
    int v = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

bool newgroups_since(const char* line, int64_t* since) {
    const char* p = line;
    char command[16], date[16], time_word[16], zone[16];
    if (!next_word(&p, command, sizeof command) || !next_word(&p, date, sizeof date) ||
        !next_word(&p, time_word, sizeof time_word))
        return false;
    bool gmt = next_word(&p, zone, sizeof zone) && strcasecmp(zone, "GMT") == 0;

    struct tm tm {};
    int year, month, day;
    size_t date_length = strlen(date);
    if (date_length == 8) {
        // A four-digit year is taken as written.
        if (!digits(date, 4, &year) || !digits(date + 4, 2, &month) || !digits(date + 6, 2, &day))
            return false;
        tm.tm_year = year - 1900;
    } else if (date_length == 6) {
        if (!digits(date, 2, &year) || !digits(date + 2, 2, &month) || !digits(date + 4, 2, &day))
            return false;
        tm.tm_year = year < 50 ? year + 100 : year;
    } else {
        return false;
    }
    if (strlen(time_word) != 6 || !digits(time_word, 2, &tm.tm_hour) ||
        !digits(time_word + 2, 2, &tm.tm_min) || !digits(time_word + 4, 2, &tm.tm_sec))
        return false;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;

    // -1 is also the calendar time of 1969-12-31 23:59:59 UTC, so failure is
    // told by tm_wday, which a successful conversion always sets.
    tm.tm_wday = -1;
    time_t t;
    if (gmt) {
        t = timegm(&tm);
    } else {
        // Let the zone's rules decide whether daylight saving applies on
        // that date, rather than assuming it does whenever the zone has any.
        tm.tm_isdst = -1;
        t = mktime(&tm);
    }
    if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return false;
    *since = static_cast<int64_t>(t);
    return true;
}
