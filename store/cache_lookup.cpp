// The header cache's lookups: one article, the next present one of a walk,
// next and previous; the numbering of posts; and remove_article. A lookup
// that misses reads the head from the article's file without store_lock,
// so lookups of other articles go on meanwhile; a pending load, linked in
// under the lock, makes a second lookup of the same article wait for the
// first read instead of reading the file too.
#include <climits>
#include <condition_variable>
#include <mutex>

#include "base/state.h"
#include "base/trace.h"
#include "platform/files.h"
#include "store/header_cache.h"
#include "store/present_numbers.h"
#include "store/spool.h"

namespace {

// A lookup's trace line with the cache's counters; "lock=" is the pins held
// (the trace keeps the word its readers know).
void trace_cache(const char* event, int group, int number) {
    trace_cache_line(1, "%s %d %d [ 1st=%d,2st=%d,hit=%d,fail=%d,lock=%d]\n", event, group, number,
                     first_count, second_count, cache_hits, cache_fails, cache_pins);
}

// A head being read from its file outside store_lock. The record lives on
// the reading thread's stack and is linked into pending_loads (under
// store_lock) while the read runs, so that a second lookup of the same
// article waits for it instead of reading the file too, and a removal of the
// article meanwhile is not undone by the read's result.
struct PendingLoad {
    int group;
    int number;
    bool removed;  // remove_article ran while the file was read
    PendingLoad* next;
};

PendingLoad* pending_loads = nullptr;
std::condition_variable_any load_finished;

// Set by each lookup: whether it answered null for want of a free entry
// (rather than because the article does not exist).
thread_local bool lookup_lacked_room = false;

PendingLoad* find_pending(int group, int number) {
    for (PendingLoad* p = pending_loads; p; p = p->next)
        if (p->group == group && p->number == number) return p;
    return nullptr;
}

void unlink_pending(PendingLoad* load) {
    for (PendingLoad** link = &pending_loads; *link; link = &(*link)->next) {
        if (*link == load) {
            *link = load->next;
            return;
        }
    }
}

// What reading an article's file gave.
struct HeadRead {
    bool opened;  // the file exists and opened
    bool valid;   // its head holds together
    ArticleFileHeader record;
};

// Reads the file's first bytes (its head and what fits the text area)
// into data: one read that asks for one byte more than a short file holds,
// so a file that grew since its status was taken reads longer and is not
// taken for an article. The count read, or -1.
long read_record_bytes(int fd, unsigned char* data, long size) {
    const size_t want = size < ARTICLE_RECORD_SIZE ? static_cast<size_t>(size) : ARTICLE_RECORD_SIZE;
    const size_t ask = size < ARTICLE_RECORD_SIZE ? want + 1 : want;
    return read_at_least(fd, data, ask, want, 0);
}

// Reads and checks the head of an article's file. With whole (and room
// from it for a text longer than the text area) the whole file is read
// into that room with one read and the head decoded from its start;
// whole->bytes is set when the file read was exactly as long as its status
// said and its head holds together. Needs no lock: it touches nothing but
// the file, *out and the room.
void read_head(int group, int number, HeadRead* out, WholeFileRoom* whole) {
    out->opened = false;
    out->valid = false;
    char path[PATH_MAX];
    if (!article_path(path, sizeof path, group, number)) return;
    long size = -1;
    time_t mtime = 0;
    const int fd = open_regular_sized(path, &size, &mtime);
    if (fd < 0) return;
    out->opened = true;
    unsigned char start[ARTICLE_RECORD_SIZE + 1];
    const unsigned char* data = start;
    char* room = whole != nullptr && size > ARTICLE_RECORD_SIZE
                     ? whole->room(whole->owner, size - ARTICLE_HEAD_SIZE)
                     : nullptr;
    long got;
    if (room != nullptr) {
        // One byte more than the file should hold, as above.
        got = read_at_least(fd, room, static_cast<size_t>(size) + 1, static_cast<size_t>(size), 0);
        data = reinterpret_cast<const unsigned char*>(room);
    } else {
        got = read_record_bytes(fd, start, size);
    }
    close_descriptor(fd);
    if (got < 0) return;
    const size_t len = got < ARTICLE_RECORD_SIZE ? static_cast<size_t>(got) : ARTICLE_RECORD_SIZE;
    // A file that is not an article, or whose head does not hold together,
    // is read again on every lookup and never cached.
    if (room == nullptr && static_cast<size_t>(got) != len) return;
    if (!decode_article_record(data, len, size, &out->record)) return;
    // The file's own time counts, not the one written in its head.
    out->record.stored_time = mtime > 2147483647 ? 2147483647 : static_cast<int32_t>(mtime);
    out->valid = true;
    if (room != nullptr && got == size) whole->bytes = room;
}

// The cache's part of a lookup that missed, once the file was read: count
// and trace the read, and keep the head or the article's absence in an entry.
CacheEntry* keep_head_locked(int group, int number, const HeadRead& read) {
    expect_store_lock_held();
    if (!read.opened) {
        // Remember the absence, so the next lookup need not try the disk.
        if (CacheEntry* e = cache_pin_or_create_locked(group, number)) {
            e->header.lines = -1;
            cache_unpin(e);
        }
        return nullptr;
    }
    ++cache_fails;
    trace_cache("cache-fail", group, number);
    if (!read.valid) return nullptr;
    CacheEntry* e = cache_pin_or_create_locked(group, number);
    if (!e) {
        lookup_lacked_room = true;
        return nullptr;
    }
    e->header = read.record;
    return e;
}

// The end of a lookup that read the file, with store_lock held again: the
// entry filled from the read, or null.
HeldEntry fill_from_read(int group, int number, int generation, bool removed, HeadRead* read) {
    // Nothing a restart rebuilt may be filled from an older read.
    if (generation != settings_generation.load()) return {};
    if (removed) {
        // Removed while its file was read: answer as a lookup made after
        // the removal would.
        const GroupEntry& g = group_table[group];
        if (number < g.low || number > g.high) return {};
        read->opened = false;
    }
    return HeldEntry(keep_head_locked(group, number, *read));
}

// The lookup of one article number (not 0 or -1). A miss reads the file
// without store_lock, so lookups of other articles go on meanwhile; one of
// the same article waits for that read and then finds its entry. The caller
// must not hold store_lock: the read and the wait let go of it.
HeldEntry get_one(int group, int number, WholeFileRoom* whole) {
    expect_store_lock_free();
    std::unique_lock guard(store_lock);
    if (group < 0 || group >= group_count) return {};
    for (;;) {
        const GroupEntry& g = group_table[group];
        if (CacheEntry* e = cache_pin_locked(group, number)) {
            if ((e->flags & (WRITING | REMOVE)) || e->header.lines < 0) {
                cache_unpin(e);
                e = nullptr;
            }
            trace_cache("cache-hit", group, number);
            ++cache_hits;
            return HeldEntry(e);
        }
        if (number < g.low || number > g.high) return {};

        if (find_pending(group, number)) {
            load_finished.wait(guard);
            continue;
        }

        PendingLoad load{group, number, false, pending_loads};
        pending_loads = &load;
        const int generation = settings_generation.load();
        HeadRead read;
        guard.unlock();
        read_head(group, number, &read, whole);
        guard.lock();
        unlink_pending(&load);
        load_finished.notify_all();

        // The whole file read counts only with the entry filled from it.
        HeldEntry filled = fill_from_read(group, number, generation, load.removed, &read);
        if (!filled && whole != nullptr) whole->bytes = nullptr;
        return filled;
    }
}

}  // namespace

bool cache_lacked_room() { return lookup_lacked_room; }

HeldEntry cache_get(int group, int number) {
    // The walk starts at the group's low (high) whatever number it is given.
    if (number == 0) return cache_get_next_present(group, 1, 1);
    if (number == -1) return cache_get_next_present(group, INT32_MAX, -1);
    lookup_lacked_room = false;
    return get_one(group, number, nullptr);
}

HeldEntry cache_get_whole(int group, int number, WholeFileRoom* whole) {
    if (whole != nullptr) whole->bytes = nullptr;
    if (number == 0 || number == -1) return cache_get(group, number);
    lookup_lacked_room = false;
    return get_one(group, number, whole);
}

HeldEntry cache_get_next_present(int group, int32_t from, int step) {
    lookup_lacked_room = false;
    if (step != 1 && step != -1) return {};
    // Each step goes to the next present number, so a gap of any width
    // costs one step; the group's bounds are read again at every step. The
    // lock is held only to pick the number: the lookup itself may read the
    // article's file without it.
    for (int32_t i = from;;) {
        int32_t low, high;
        {
            std::lock_guard guard(store_lock);
            if (group < 0 || group >= group_count) return {};
            low = group_table[group].low;
            high = group_table[group].high;
            if (step > 0) {
                if (i < low) i = low;
                i = present_at_or_after(group, i < 1 ? 1 : i);
            } else {
                if (i > high) i = high;
                i = present_at_or_before(group, i);
            }
        }
        if (i <= 0 || i < low || i > high) return {};
        if (HeldEntry e = get_one(group, i, nullptr)) return e;
        // No free entry: the article tried may well exist, so the walk ends
        // here and the caller answers with a temporary failure.
        if (lookup_lacked_room) return {};
        if (i == (step > 0 ? INT32_MAX : 1)) return {};
        i += step;
    }
}

OverviewCopy cache_copy_overview(int group, int32_t from, int32_t to, char* buffer, size_t size) {
    std::lock_guard guard(store_lock);
    if (group < 0 || group >= group_count) return OverviewCopy{0, 0, false};
    const GroupEntry& g = group_table[group];
    if (from < g.low) from = g.low;
    if (from < 1) from = 1;
    if (to > g.high) to = g.high;
    return present_copy_overview(group, from, to, buffer, size);
}

namespace {

// The next (step 1) or previous (step -1) present article after number in
// group, for NEXT and LAST; 0 and -1 stand for the first and last article.
HeldEntry cache_step(int group, int number, int step) {
    lookup_lacked_room = false;
    if (group < 0 || group >= group_count) return {};
    if (number == 0 || number == -1) {
        HeldEntry e = cache_get(group, number);
        if (!e) return {};
        number = e->number;
    }
    const GroupEntry& g = group_table[group];
    if (step > 0 ? number < g.low || number >= g.high : number <= g.low || number > g.high) return {};
    return cache_get_next_present(group, number + step, step);
}

}  // namespace

HeldEntry cache_next(int group, int number) { return cache_step(group, number, 1); }

HeldEntry cache_prev(int group, int number) { return cache_step(group, number, -1); }

int remove_article(int group, int number) {
    std::lock_guard guard(store_lock);
    if (group < 0 || group >= group_count) return 0;
    CacheEntry* e = cache_pin_locked(group, number);
    if (!e) {
        if (PendingLoad* load = find_pending(group, number)) load->removed = true;
        delete_article_file_locked(group, number);
        return 0;
    }
    // An entry being posted is seen only through its WRITING flag: its record
    // is filled without the lock until the post gives it back.
    if (!(e->flags & WRITING) && e->header.lines < 0) {
        // The entry of an article known to be missing: no reader can hold
        // it, and its number leaves the group's count if still counted.
        cache_unpin(e);
        delete_article_file_locked(group, number);
        return 0;
    }
    // Deleted by the last give-back: now when nobody else holds the entry,
    // else when the last reader lets go. Listings stop showing it at once,
    // as lookups do.
    e->flags |= REMOVE;
    present_forget_overview(group, number);
    cache_unpin(e);
    return 0;
}

HeldEntry allocate_article(int group, int* number) {
    std::lock_guard guard(store_lock);
    if (!valid_group(group)) return {};
    GroupEntry& entry = group_table[group];
    int32_t next = entry.count == 0 ? entry.low.load() : entry.high + 1;
    if (next <= 0 || next >= 2147483647) return {};  // numbering exhausted
    // The group's numbers change only once the cache has an entry for the
    // article, so a full cache leaves the number unused.
    CacheEntry* e = cache_pin_or_create_locked(group, next);
    if (!e) return {};
    entry.high = next;
    entry.count = entry.count + 1;
    present_add(group, next);
    e->flags |= WRITING;
    *number = next;
    return HeldEntry(e);
}

void finish_article(HeldEntry& entry) {
    std::lock_guard guard(store_lock);
    entry->flags &= ~WRITING;
    entry.reset();
}

void abandon_article(HeldEntry& entry) {
    // The give-back of the last pin of an entry still WRITING removes the
    // article (cache_unpin), all in this one hold of the lock.
    std::lock_guard guard(store_lock);
    entry.reset();
}
