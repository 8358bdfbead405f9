// Expire: removes articles older than their group's expire_age.
#pragma once

void expire_group(int group);
void expire_all();
// Thread body: wakes every 60 seconds, runs interval and daily passes.
void expire_thread(void*);

// Whether a daily time entry fires or re-arms at minute_of_day (pure rule of
// the daily times, so it can be checked without waiting). Returns 1 when a
// pass is to run now; updates *done.
int daily_expire_due(int* done, int hour, int minute, int minute_of_day);
