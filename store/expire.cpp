// Expire: cuts each group at the newest article whose file is older than the
// group's expire_age. Passes run periodically and at daily times from the
// expire thread, and on request from the main thread.
#include "store/expire.h"

#include <climits>
#include <ctime>
#include <mutex>

#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "store/header_cache.h"
#include "store/present_numbers.h"
#include "store/spool.h"

void expire_group(int group) {
    int32_t low, high, age;
    char dir[PATH_MAX];
    {
        std::lock_guard guard(store_lock);
        if (group < 0 || group >= group_count) return;
        low = group_table[group].low;
        high = group_table[group].high;
        age = group_table[group].expire_age;
        if (!group_dir_path(dir, sizeof dir, group)) return;
    }
    time_t now = std::time(nullptr);

    // The whole directory is read, so the result does not depend on the
    // order in which the system lists it: an old file anywhere in the range
    // is seen by this pass, not a later one.
    int32_t newest_expired = -1;
    bool listed = list_regular_files(dir, [&](const char* name, time_t mtime) {
        int n = leading_article_number(name);
        if (n < low || n > high) return true;
        if (static_cast<long long>(now) - mtime > age && n > newest_expired) newest_expired = n;
        return true;
    });
    if (!listed) return;

    // Numbering follows posting order, so everything up to the newest
    // expired article goes. Removing low last lets the group's new low be
    // found in one forward scan past the numbers already gone. Only present
    // numbers are visited, so a gap in the numbers costs nothing.
    if (newest_expired < low) return;
    for (int32_t i = low + 1; i > 0 && i <= newest_expired; ++i) {
        i = present_at_or_after(group, i);
        if (i <= 0 || i > newest_expired) break;
        remove_article(group, i);
    }
    if (low <= newest_expired) remove_article(group, low);
}

void expire_all() {
    for (int g = 0; g < group_count; ++g) expire_group(g);
}

int daily_expire_due(int* done, int hour, int minute, int minute_of_day) {
    int d = minute_of_day - (hour * 60 + minute);
    if (d < 0) d += 1440;
    int due = 0;
    if (*done == 0 && d < 10) {
        due = 1;
        *done = 1;
    }
    if (*done == 1 && d > 60) *done = 0;
    return due;
}

namespace {

// One check of the expire thread at time now: the interval pass, then the
// daily times.
void expire_check(time_t now, time_t* last_expire) {
    int interval = settings.expire;
    if (interval > 0 && now - *last_expire > interval) {
        trace_server(1, "start expire cycle\n");
        expire_all();
        *last_expire = now;
    }
    struct tm local;
    if (!localtime_r(&now, &local)) return;
    int minute_of_day = local.tm_hour * 60 + local.tm_min;
    for (int i = 0; i < expire_time_count && i < MAX_EXPIRE_TIMES; ++i) {
        ExpireTime& t = expire_times[i];
        if (daily_expire_due(&t.done, t.hour, t.minute, minute_of_day)) expire_all();
    }
}

}  // namespace

void expire_thread(void*) {
    time_t last_expire = std::time(nullptr);
    for (;;) {
        sleep_seconds(60);
        // A check counts as a command, so a restart waits for a running pass
        // and none starts while a restart is pending.
        if (restart_requested) continue;
        command_begin();
        if (!restart_requested) expire_check(std::time(nullptr), &last_expire);
        command_end();
    }
}
