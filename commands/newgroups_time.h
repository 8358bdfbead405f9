// The date argument of NEWGROUPS, kept apart from the handler so the
// conversion rules can be checked without a running server.
#pragma once

#include <cstdint>

// Reads "NEWGROUPS date time [GMT]" from line and converts it to calendar
// time in *since. The date is yymmdd (00-49 are 2000-2049, 50-99 are
// 1950-1999) or yyyymmdd; the time is hhmmss. Without the word GMT the time
// is local, with the daylight-saving rule in force on that date. Out-of-range
// fields carry over as mktime does. False when the words do not read or the
// time cannot be converted.
bool newgroups_since(const char* line, int64_t* since);
