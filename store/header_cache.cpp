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
//
// An entry's pins count its holders; a pinned entry is never evicted. An
// article removed while its entry is pinned is flagged REMOVE and its file
// goes when the last pin is given back, which is why the removal of article
// files (and the group numbers that follow it) lives here and not in the
// spool: the spool knows paths and directories, the cache knows who holds
// what.
#include "store/header_cache.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/settings.h"
#include "base/state.h"
#include "platform/files.h"
#include "store/present_numbers.h"
#include "store/spool.h"

int cache_hits = 0;
int cache_fails = 0;
int cache_pins = 0;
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

constexpr int32_t NEVER = 2147483647;

// Evicts the oldest unpinned entry of the victim list; false when every
// candidate is pinned. The newest entry (the head) is never a victim.
bool make_room_locked() {
    bool first = first_count >= first_reserve + shared_reserve;
    int head = first ? first_head : second_head;
    if (head < 0) return false;
    for (int i = entries[head].next; i != head; i = entries[i].next) {
        if (entries[i].pins <= 0) {
            cache_evict_locked(&entries[i]);
            return true;
        }
    }
    return false;
}

}  // namespace

bool cache_allocate() {
    std::lock_guard guard(store_lock);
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
        // The new entry block was never handed out: it goes at once, and
        // cache_free drops the rest.
        std::free(entries);
        entries = nullptr;
        cache_free();
        return false;
    }
    slots = s;
    bucket_count = 2 * s;
    return true;
}

void cache_free() {
    std::lock_guard guard(store_lock);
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

CacheCounters cache_counters() {
    std::lock_guard guard(store_lock);
    return {first_count, second_count, cache_hits, cache_fails, cache_pins};
}

void cache_reset() {
    std::lock_guard guard(store_lock);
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

CacheEntry* cache_lookup_locked(int group, int number) {
    expect_store_lock_held();
    if (!entries) return nullptr;
    for (int n = buckets[cache_hash(group, number)]; n >= 0; n = nodes[n].next) {
        CacheEntry& e = entries[nodes[n].entry];
        if (e.group == group && e.number == number) return &e;
    }
    return nullptr;
}

CacheEntry* cache_pin_locked(int group, int number) {
    CacheEntry* e = cache_lookup_locked(group, number);
    if (!e) return nullptr;
    ++e->pins;
    ++cache_pins;
    e->flags |= REFERENCED;
    if (e->flags & IN_FIRST) {
        take_off_list(index_of(e));
        place(index_of(e), IN_SECOND);
    }
    return e;
}

namespace {

// A new entry for (group, number), pinned once; null when every candidate is
// pinned.
CacheEntry* create_locked(int group, int number) {
    if (!entries) return nullptr;
    if (first_count + second_count >= slots && !make_room_locked()) {
        // A client asking for one more header must not end the server: the
        // request fails, and the operator learns which setting to raise.
        // (The message keeps the word the operators know.)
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
    e.pins = 1;
    e.generation = static_cast<uint32_t>(settings_generation.load());
    e.flags = 0;
    ++cache_pins;
    place(i, IN_FIRST);
    return &e;
}

}  // namespace

CacheEntry* cache_pin_or_create_locked(int group, int number) {
    CacheEntry* e = cache_pin_locked(group, number);
    return e ? e : create_locked(group, number);
}

void cache_evict_locked(CacheEntry* entry) {
    expect_store_lock_held();
    if (entry->pins > 0) fatal_error("ヘッダが全てロックされているか破綻している");
    int i = index_of(entry);
    remove_node(i);
    take_off_list(i);
    entry->next = free_head;
    free_head = i;
}

void cache_unpin(CacheEntry* entry) {
    if (!entry) return;
    std::lock_guard guard(store_lock);
    // An entry from before the last restart is either outside the current
    // array (its block was replaced) or carries an older generation.
    if (!in_current_block(entry)) return;
    if (entry->generation != static_cast<uint32_t>(settings_generation.load())) return;
    if (entry->pins <= 0) return;  // a second give-back of the same pin
    --cache_pins;
    if (--entry->pins > 0) return;

    // REMOVE: the article goes with its last pin. WRITING: a post given up
    // before finish_article (abandon_article, or its session unwinding); its
    // article goes now, in this hold of the lock and while still flagged
    // WRITING, so no reader ever answered for it, and its file goes whatever
    // the post had written of its record.
    if (entry->flags & (REMOVE | WRITING)) {
        if ((entry->flags & WRITING) || entry->header.lines > 0)
            delete_article_file_locked(entry->group, entry->number);
        entry->header.lines = -1;
        entry->flags &= ~(REMOVE | WRITING);
        const GroupEntry& g = group_table[entry->group];
        if (entry->number < g.low || entry->number > g.high) cache_evict_locked(entry);
    } else if (entry->flags & REFERENCED) {
        // The entry becomes the newest of its list; one that already is (as
        // a lookup's pin just made it, unless others came since) stays put.
        uint32_t list_flag = (entry->flags & IN_FIRST) ? IN_FIRST : IN_SECOND;
        if (list_head(list_flag) == index_of(entry)) {
            entry->flags = list_flag;
        } else {
            take_off_list(index_of(entry));
            entry->flags = 0;
            place(index_of(entry), list_flag);
        }
    }
}

namespace {

int32_t article_time_locked(int group, int number) {
    if (!valid_group(group)) return 0;
    if (number < group_table[group].low || number > group_table[group].high) return 0;
    if (CacheEntry* e = cache_lookup_locked(group, number)) {
        if (e->flags & WRITING) return NEVER;
        if (e->header.lines < 0) return 0;
        return e->header.stored_time;
    }
    time_t t = article_file_time(group, number);
    if (t <= 0) return 0;
    return t > NEVER ? NEVER : static_cast<int32_t>(t);
}

// The group's numbers after an article is gone: count down, low moved up past
// it, mess.max written when it was the highest. Only an article the group
// counts changes them: a file in the range that the scan did not count
// (copied in by hand) leaves the numbers alone.
void drop_article_number_locked(int group, int number) {
    if (!present_remove(group, number)) return;
    GroupEntry& entry = group_table[group];
    if (entry.count > 0) entry.count = entry.count - 1;
    if (number == entry.high) write_mess_max(group, number);
    if (number != entry.low) return;
    // The next present article, found in steps over the present numbers: a
    // gap of any width below it costs nothing (this runs under store_lock,
    // where a long walk would stop every client). A number passed on the way
    // whose article is gone (its file deleted by hand) leaves the count too.
    int32_t high = entry.high;
    int32_t low = high + 1;
    for (int32_t i = present_at_or_after(group, number + 1); i > 0 && i <= high && entry.count > 0;
         i = present_at_or_after(group, i + 1)) {
        if (article_time_locked(group, i) > 0) {
            low = i;
            break;
        }
        present_remove(group, i);
        entry.count = entry.count - 1;
        if (i == high) write_mess_max(group, i);
    }
    entry.low = low;
}

}  // namespace

// Moves the article's file aside and updates the numbers. A file that is
// already gone only takes its number out of the group's count; something
// that is not a regular file is not an article and stays where it is.
void delete_article_file_locked(int group, int number) {
    expect_store_lock_held();
    char path[PATH_MAX];
    if (!valid_group(group) || !article_path(path, sizeof path, group, number)) return;
    if (!file_exists(path)) {
        drop_article_number_locked(group, number);
        return;
    }
    if (!is_regular_file(path) || !file_writable(path)) return;
    move_to_bak(group, number);
    drop_article_number_locked(group, number);
}

void cache_keep_overview(const CacheEntry* entry, const char* text, size_t length) {
    std::lock_guard guard(store_lock);
    if (!entry || !in_current_block(entry)) return;
    if (entry->generation != static_cast<uint32_t>(settings_generation.load())) return;
    if (entry->pins <= 0 || (entry->flags & (WRITING | REMOVE)) || entry->header.lines < 0) return;
    present_keep_overview(entry->group, entry->number, text, length);
}

int32_t article_time(int group, int number) {
    std::lock_guard guard(store_lock);
    return article_time_locked(group, number);
}

void cache_flush_removals() {
    std::lock_guard guard(store_lock);
    if (!entries) return;
    for (int head : {first_head, second_head}) {
        if (head < 0) continue;
        int i = head;
        do {
            if (entries[i].flags & REMOVE) delete_article_file_locked(entries[i].group, entries[i].number);
            i = entries[i].next;
        } while (i != head);
    }
}

std::vector<int> cache_list_numbers(int list) {
    std::lock_guard guard(store_lock);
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
