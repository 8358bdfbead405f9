// The NEWGROUPS date rules. Odd first byte: the rest is a command line read
// as a client sent it (nothing may go wrong, whatever it holds). Even first
// byte: the rest picks a date, a time and a form, the target writes the line
// and checks that a real calendar moment is accepted and converts back to the
// same fields, in UTC with GMT and in the local zone without.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "commands/newgroups_time.h"
#include "fuzz/fuzz_check.h"

namespace {

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

}  // namespace

// A zone with summer time, so the local path meets both of its rules.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int64_t since = 0;
    if (data[0] & 1) {
        std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
        newgroups_since(line.c_str(), &since);
        return 0;
    }
    if (size < 11) return 0;
    const bool four_digits = data[1] & 1;
    const bool gmt = data[1] & 2;
    int year = four_digits ? (data[2] | (data[3] << 8)) % 10000 : data[2] % 100;
    int month = data[4] % 13;
    int day = data[5] % 32;
    int hour = data[6] % 25, minute = data[7] % 61, second = data[8] % 61;
    const char* zone = gmt ? ((data[9] & 1) ? " gmt" : " GMT") : ((data[9] & 1) ? " <dist>" : "");

    char line[96];
    if (four_digits)
        snprintf(line, sizeof line, "NEWGROUPS %04d%02d%02d %02d%02d%02d%s", year, month, day, hour, minute,
                 second, zone);
    else
        snprintf(line, sizeof line, "NEWGROUPS %02d%02d%02d %02d%02d%02d%s", year, month, day, hour, minute,
                 second, zone);
    bool accepted = newgroups_since(line, &since);

    int full_year = four_digits ? year : year < 50 ? 2000 + year : 1900 + year;
    bool real = month >= 1 && month <= 12 && day >= 1 && day <= days_in(full_year, month) && hour < 24 &&
                minute < 60 && second < 60;
    if (!real) return 0;
    // In the local zone an hour is skipped each spring; a time inside it
    // names no moment, and round-tripping it is not meaningful.
    if (!gmt && hour == 2) return 0;
    FUZZ_CHECK(accepted);
    time_t t = static_cast<time_t>(since);
    struct tm back {};
    if (gmt)
        gmtime_r(&t, &back);
    else
        localtime_r(&t, &back);
    FUZZ_CHECK(back.tm_year + 1900 == full_year && back.tm_mon + 1 == month && back.tm_mday == day);
    FUZZ_CHECK(back.tm_hour == hour && back.tm_min == minute && back.tm_sec == second);
    return 0;
}
