// The header cache: a fixed array of entries holding article heads, a hash
// index over them, and two circular recency lists. The first list holds
// entries used once, the second entries looked up again; a burst of single
// reads can take a new entry from the second list only while that list holds
// more than second_reserve entries, so it never pushes out the headers that
// are read repeatedly.
//
// Every list and the hash index use 16-bit links, so the cache has at most
// 32767 entries. All memory is allocated by cache_allocate once per start or
// restart; lookups, creation and eviction allocate nothing.
#include "store/header_cache.h"

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "platform/files.h"
#include "store/present_numbers.h"
#include "store/spool.h"

int cache_hits = 0;
int cache_fails = 0;
int cache_locks = 0;
int first_count = 0;
int second_count = 0;

namespace {

struct HashNode {
    int16_t entry;  // entry index; -1 once the node is freed
    int16_t next;   // next node of the chain or of the free-node list; -1 ends it
};

CacheEntry* entries = nullptr;
int16_t* buckets = nullptr;
HashNode* nodes = nullptr;
int slots = 0;         // S: entries in the array
int bucket_count = 0;  // H = 2 * S
int first_reserve = 0;
int second_reserve = 0;
int shared_reserve = 0;

// The entry block of the build before the last cache_free. It is freed only
// once the next block exists, so the new block never takes the old one's
// address and an entry handed out before a restart can be told apart by its
// address alone.
CacheEntry* retired_entries = nullptr;

// Free entries: the free list holds evicted ones; entries from fresh_next on
// were never used since the last reset and are taken in order. So the entry
// array's pages are touched only as the cache fills, and a large cache costs
// an idle server no memory.
int free_head = -1;
int fresh_next = 0;
int free_node_head = -1;
int first_head = -1;
int second_head = -1;

int index_of(const CacheEntry* e) { return static_cast<int>(e - entries); }

int cache_hash(int group, int number) {
    long long h = (static_cast<long long>(group) * 32 + number) % bucket_count;
    return static_cast<int>(h < 0 ? h + bucket_count : h);
}

// Whether e points at an entry of the current array (without reading it).
bool in_current_block(const CacheEntry* e) {
    if (!entries || slots == 0) return false;
    auto p = reinterpret_cast<uintptr_t>(e);
    auto base = reinterpret_cast<uintptr_t>(entries);
    if (p < base || p >= base + static_cast<uintptr_t>(slots) * sizeof(CacheEntry)) return false;
    return (p - base) % sizeof(CacheEntry) == 0;
}

int& list_head(uint32_t list_flag) { return list_flag == IN_FIRST ? first_head : second_head; }
int& list_count(uint32_t list_flag) { return list_flag == IN_FIRST ? first_count : second_count; }

// Makes entry i the newest of a list: right after the current head (the
// head's next is the oldest, so the ring reads oldest to newest from there).
void place(int i, uint32_t list_flag) {
    CacheEntry& e = entries[i];
    int& head = list_head(list_flag);
    if (head < 0) {
        e.next = i;
        e.prev = i;
    } else {
        CacheEntry& h = entries[head];
        e.prev = head;
        e.next = h.next;
        entries[h.next].prev = i;
        h.next = i;
    }
    head = i;
    ++list_count(list_flag);
    e.flags = (e.flags & ~(IN_FIRST | IN_SECOND)) | list_flag;
}

void take_off_list(int i) {
    CacheEntry& e = entries[i];
    uint32_t list_flag = (e.flags & IN_FIRST) ? IN_FIRST : IN_SECOND;
    if (!(e.flags & (IN_FIRST | IN_SECOND))) return;
    int& head = list_head(list_flag);
    --list_count(list_flag);
    if (e.next == i) {
        head = -1;
    } else {
        entries[e.prev].next = e.next;
        entries[e.next].prev = e.prev;
        if (head == i) head = e.prev;
    }
    e.flags &= ~(IN_FIRST | IN_SECOND);
}

void insert_node(int i) {
    int n = free_node_head;
    free_node_head = nodes[n].next;
    int b = cache_hash(entries[i].group, entries[i].number);
    nodes[n].entry = static_cast<int16_t>(i);
    nodes[n].next = buckets[b];
    buckets[b] = static_cast<int16_t>(n);
}

void remove_node(int i) {
    int b = cache_hash(entries[i].group, entries[i].number);
    for (int16_t* link = &buckets[b]; *link >= 0; link = &nodes[*link].next) {
        int n = *link;
        if (nodes[n].entry != i) continue;
        *link = nodes[n].next;
        nodes[n].entry = -1;
        nodes[n].next = static_cast<int16_t>(free_node_head);
        free_node_head = n;
        return;
    }
}

void trace_cache(const char* event, int group, int number) {
    trace_cache_line(1, "%s %d %d [ 1st=%d,2st=%d,hit=%d,fail=%d,lock=%d]\n", event, group, number,
                     first_count, second_count, cache_hits, cache_fails, cache_locks);
}

// Evicts the oldest unlocked entry of the victim list; false when every
// candidate is locked. The newest entry (the head) is never a victim.
bool make_room() {
    bool first = first_count >= first_reserve + shared_reserve;
    int head = first ? first_head : second_head;
    if (head < 0) return false;
    for (int i = entries[head].next; i != head; i = entries[i].next) {
        if (entries[i].refcount <= 0) {
            cache_evict(&entries[i]);
            return true;
        }
    }
    return false;
}

}  // namespace

bool cache_allocate() {
    cache_free();
    int shares[3] = {settings.cache_size[0], settings.cache_size[1], settings.cache_size[2]};
    fit_cache_size(shares);
    first_reserve = shares[0];
    second_reserve = shares[1];
    shared_reserve = shares[2];
    int s = first_reserve + second_reserve + shared_reserve;

    entries = static_cast<CacheEntry*>(std::calloc(s, sizeof(CacheEntry)));
    buckets = static_cast<int16_t*>(std::calloc(2 * s, sizeof(int16_t)));
    nodes = static_cast<HashNode*>(std::calloc(s, sizeof(HashNode)));
    std::free(retired_entries);
    retired_entries = nullptr;
    if (!entries || !buckets || !nodes) {
        std::free(entries);
        std::free(buckets);
        std::free(nodes);
        entries = nullptr;
        buckets = nullptr;
        nodes = nullptr;
        slots = 0;
        bucket_count = 0;
        return false;
    }
    slots = s;
    bucket_count = 2 * s;
    return true;
}

void cache_free() {
    if (entries) {
        std::free(retired_entries);
        retired_entries = entries;
    }
    std::free(buckets);
    std::free(nodes);
    entries = nullptr;
    buckets = nullptr;
    nodes = nullptr;
    slots = 0;
    bucket_count = 0;
    free_head = free_node_head = first_head = second_head = -1;
    fresh_next = 0;
    first_count = second_count = 0;
}

int cache_slots() { return slots; }

void cache_reset() {
    for (int b = 0; b < bucket_count; ++b) buckets[b] = -1;
    for (int i = 0; i < slots; ++i) {
        nodes[i].entry = -1;
        nodes[i].next = static_cast<int16_t>(i + 1 < slots ? i + 1 : -1);
    }
    free_node_head = slots > 0 ? 0 : -1;
    free_head = -1;
    fresh_next = 0;
    first_head = second_head = -1;
    first_count = second_count = 0;
}

CacheEntry* cache_lookup(int group, int number) {
    if (!entries) return nullptr;
    for (int n = buckets[cache_hash(group, number)]; n >= 0; n = nodes[n].next) {
        CacheEntry& e = entries[nodes[n].entry];
        if (e.group == group && e.number == number) return &e;
    }
    return nullptr;
}

CacheEntry* cache_lock(int group, int number) {
    std::lock_guard<RecursiveLock> guard(store_lock);
    CacheEntry* e = cache_lookup(group, number);
    if (!e) return nullptr;
    ++e->refcount;
    ++cache_locks;
    e->flags |= REFERENCED;
    if (e->flags & IN_FIRST) {
        take_off_list(index_of(e));
        place(index_of(e), IN_SECOND);
    }
    return e;
}

CacheEntry* cache_create(int group, int number) {
    std::lock_guard<RecursiveLock> guard(store_lock);
    if (!entries) return nullptr;
    if (first_count + second_count >= slots && !make_room()) {
        // A client asking for one more header must not end the server: the
        // request fails, and the operator learns which setting to raise.
        report_message("header cache full: every entry is locked; raise cache_size");
        return nullptr;
    }
    int i = free_head;
    if (i >= 0) {
        free_head = entries[i].next;
    } else if (fresh_next < slots) {
        i = fresh_next++;
    } else {
        return nullptr;
    }
    CacheEntry& e = entries[i];
    e.group = group;
    e.number = number;
    insert_node(i);
    e.refcount = 1;
    e.generation = static_cast<uint32_t>(settings_generation.load());
    e.flags = 0;
    ++cache_locks;
    place(i, IN_FIRST);
    return &e;
}

CacheEntry* cache_lock_or_create(int group, int number) {
    std::lock_guard<RecursiveLock> guard(store_lock);
    CacheEntry* e = cache_lock(group, number);
    return e ? e : cache_create(group, number);
}

void cache_evict(CacheEntry* entry) {
    if (entry->refcount > 0) fatal_error("ヘッダが全てロックされているか破綻している");
    int i = index_of(entry);
    remove_node(i);
    take_off_list(i);
    entry->next = free_head;
    free_head = i;
}

void cache_release(CacheEntry* entry) {
    if (!entry) return;
    std::lock_guard<RecursiveLock> guard(store_lock);
    // An entry from before the last restart is either outside the current
    // array (its block was replaced) or carries an older generation.
    if (!in_current_block(entry)) return;
    if (entry->generation != static_cast<uint32_t>(settings_generation.load())) return;
    if (entry->refcount <= 0) return;  // a second release of the same lock
    --cache_locks;
    if (--entry->refcount > 0) return;

    if (entry->flags & REMOVE) {
        if (entry->header.lines > 0) delete_article_file(entry->group, entry->number);
        entry->header.lines = -1;
        entry->flags &= ~REMOVE;
        const GroupEntry& g = group_table[entry->group];
        if (entry->number < g.low || entry->number > g.high) cache_evict(entry);
    } else if (entry->flags & REFERENCED) {
        uint32_t list_flag = (entry->flags & IN_FIRST) ? IN_FIRST : IN_SECOND;
        take_off_list(index_of(entry));
        entry->flags = 0;
        place(index_of(entry), list_flag);
    }
}

namespace {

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

// Reads and checks the head of an article's file. Needs no lock: it touches
// nothing but the file and *out.
void read_head(int group, int number, HeadRead* out) {
    out->opened = false;
    out->valid = false;
    char path[PATH_MAX];
    if (!article_path(path, sizeof path, group, number)) return;
    unsigned char data[ARTICLE_RECORD_SIZE];
    long size = -1;
    time_t mtime = 0;
    long got = read_file_start(path, data, sizeof data, &size, &mtime);
    if (got < 0) return;
    out->opened = true;
    size_t len = static_cast<size_t>(got);
    // A file that is not an article, or whose head does not hold together,
    // is read again on every lookup and never cached.
    if (!decode_article_record(data, len, size, &out->record)) return;
    // The file's own time counts, not the one written in its head.
    out->record.stored_time = mtime > 2147483647 ? 2147483647 : static_cast<int32_t>(mtime);
    out->valid = true;
}

// The cache's part of a lookup that missed, once the file was read (caller
// holds store_lock): count and trace the read, and keep the head or the
// article's absence in an entry.
CacheEntry* keep_head(int group, int number, const HeadRead& read) {
    if (!read.opened) {
        // Remember the absence, so the next lookup need not try the disk.
        if (CacheEntry* e = cache_lock_or_create(group, number)) {
            e->header.lines = -1;
            cache_release(e);
        }
        return nullptr;
    }
    ++cache_fails;
    trace_cache("cache-fail", group, number);
    if (!read.valid) return nullptr;
    CacheEntry* e = cache_lock_or_create(group, number);
    if (!e) {
        lookup_lacked_room = true;
        return nullptr;
    }
    e->header = read.record;
    return e;
}

// The lookup of one article number (not 0 or -1). A miss reads the file
// without store_lock, so lookups of other articles go on meanwhile; one of
// the same article waits for that read and then finds its entry.
CacheEntry* get_one(int group, int number) {
    std::unique_lock<RecursiveLock> guard(store_lock);
    if (group < 0 || group >= group_count) return nullptr;
    for (;;) {
        const GroupEntry& g = group_table[group];
        if (CacheEntry* e = cache_lock(group, number)) {
            if ((e->flags & (WRITING | REMOVE)) || e->header.lines < 0) {
                cache_release(e);
                e = nullptr;
            }
            trace_cache("cache-hit", group, number);
            ++cache_hits;
            return e;
        }
        if (number < g.low || number > g.high) return nullptr;

        // A caller that holds store_lock itself would keep it through the
        // read: then the read is simply made under the lock.
        if (store_lock.depth() > 1) {
            HeadRead read;
            read_head(group, number, &read);
            return keep_head(group, number, read);
        }
        if (find_pending(group, number)) {
            load_finished.wait(guard);
            continue;
        }

        PendingLoad load{group, number, false, pending_loads};
        pending_loads = &load;
        const int generation = settings_generation.load();
        HeadRead read;
        guard.unlock();
        read_head(group, number, &read);
        guard.lock();
        unlink_pending(&load);
        load_finished.notify_all();

        // Nothing a restart rebuilt may be filled from an older read.
        if (generation != settings_generation.load()) return nullptr;
        if (load.removed) {
            // Removed while its file was read: answer as a lookup made after
            // the removal would.
            if (number < g.low || number > g.high) return nullptr;
            read.opened = false;
        }
        return keep_head(group, number, read);
    }
}

}  // namespace

bool cache_lacked_room() { return lookup_lacked_room; }

CacheEntry* cache_get(int group, int number) {
    // The walk starts at the group's low (high) whatever number it is given.
    if (number == 0) return cache_get_next_present(group, 1, 1);
    if (number == -1) return cache_get_next_present(group, INT32_MAX, -1);
    lookup_lacked_room = false;
    return get_one(group, number);
}

CacheEntry* cache_get_next_present(int group, int32_t from, int step) {
    lookup_lacked_room = false;
    if (step != 1 && step != -1) return nullptr;
    // Each step goes to the next present number, so a gap of any width
    // costs one step; the group's bounds are read again at every step. The
    // lock is held only to pick the number: the lookup itself may read the
    // article's file without it.
    for (int32_t i = from;;) {
        int32_t low, high;
        {
            std::lock_guard<RecursiveLock> guard(store_lock);
            if (group < 0 || group >= group_count) return nullptr;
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
        if (i <= 0 || i < low || i > high) return nullptr;
        if (CacheEntry* e = get_one(group, i)) return e;
        // No free entry: the article tried may well exist, so the walk ends
        // here and the caller answers with a temporary failure.
        if (lookup_lacked_room) return nullptr;
        if (i == (step > 0 ? INT32_MAX : 1)) return nullptr;
        i += step;
    }
}

namespace {

// The next (step 1) or previous (step -1) present article after number in
// group, for NEXT and LAST; 0 and -1 stand for the first and last article.
CacheEntry* cache_step(int group, int number, int step) {
    lookup_lacked_room = false;
    if (group < 0 || group >= group_count) return nullptr;
    if (number == 0 || number == -1) {
        CacheEntry* e = cache_get(group, number);
        if (!e) return nullptr;
        number = e->number;
        cache_release(e);
    }
    const GroupEntry& g = group_table[group];
    if (step > 0 ? number < g.low || number >= g.high : number <= g.low || number > g.high) return nullptr;
    return cache_get_next_present(group, number + step, step);
}

}  // namespace

CacheEntry* cache_next(int group, int number) { return cache_step(group, number, 1); }

CacheEntry* cache_prev(int group, int number) { return cache_step(group, number, -1); }

int remove_article(int group, int number) {
    std::lock_guard<RecursiveLock> guard(store_lock);
    if (group < 0 || group >= group_count) return 0;
    CacheEntry* e = cache_lock(group, number);
    if (!e) {
        if (PendingLoad* load = find_pending(group, number)) load->removed = true;
        delete_article_file(group, number);
        return 0;
    }
    // An entry being posted is seen only through its WRITING flag: its record
    // is filled without the lock until the post gives it back.
    if (!(e->flags & WRITING) && e->header.lines < 0) {
        // The entry of an article known to be missing: no reader can hold
        // it, and its number leaves the group's count if still counted.
        cache_release(e);
        delete_article_file(group, number);
        return 0;
    }
    // Deleted by the last release: now when nobody else holds the entry,
    // else when the last reader lets go.
    e->flags |= REMOVE;
    cache_release(e);
    return 0;
}

void cache_flush_removals() {
    std::lock_guard<RecursiveLock> guard(store_lock);
    if (!entries) return;
    for (int head : {first_head, second_head}) {
        if (head < 0) continue;
        int i = head;
        do {
            if (entries[i].flags & REMOVE) delete_article_file(entries[i].group, entries[i].number);
            i = entries[i].next;
        } while (i != head);
    }
}

std::vector<int> cache_list_numbers(int list) {
    std::lock_guard<RecursiveLock> guard(store_lock);
    std::vector<int> numbers;
    int head = list == 1 ? first_head : second_head;
    if (!entries || head < 0) return numbers;
    int i = head;
    do {
        i = entries[i].next;
        numbers.push_back(entries[i].number);
    } while (i != head);
    return numbers;
}
