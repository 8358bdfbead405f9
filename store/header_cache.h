// The header cache: article heads of recently used articles, keyed by
// (group, number), in two recency lists with a hash index. Entries are handed
// out locked and given back with cache_release.
#pragma once

#include <cstdint>
#include <vector>

#include "base/settings.h"
#include "store/article_file.h"

constexpr uint32_t REFERENCED = 0x1;
constexpr uint32_t REMOVE = 0x2;
constexpr uint32_t WRITING = 0x4;
constexpr uint32_t IN_FIRST = 0x100;
constexpr uint32_t IN_SECOND = 0x200;

struct CacheEntry {
    int32_t next;
    int32_t prev;
    uint32_t flags;
    int32_t group;
    int32_t number;
    uint32_t generation;  // settings_generation when created
    int32_t refcount;     // locks held; a locked entry is never evicted
    ArticleFileHeader header;
};

// Counters (changed under store_lock).
extern int cache_hits;
extern int cache_fails;
extern int cache_locks;
extern int first_count;
extern int second_count;

// Allocates the three blocks for the current cache_size (false when memory
// is short) and frees them. The shares are fitted as fit_cache_size does. cache_free keeps the entry array
// until the next cache_allocate has its new one, so entries handed out before a restart never share an
// address with the new array and cache_release ignores them.
bool cache_allocate();
void cache_free();
// Entries in the current array (0 when none is allocated).
int cache_slots();

void cache_reset();
CacheEntry* cache_get(int group, int number);
// Whether the last cache_get, cache_next or cache_prev of the calling thread
// answered null because every entry was in use: the article may exist, and
// the request should fail for now rather than call it missing.
bool cache_lacked_room();
CacheEntry* cache_next(int group, int number);
CacheEntry* cache_prev(int group, int number);
// The locked entry of the first existing article from number on, upwards
// (step 1) or downwards (step -1), within the group's low..high; null when
// there is none, or when no entry was free (cache_lacked_room then says so).
// Only numbers present in the group are tried, so the cost follows the
// articles, not the width of the range. The range walks of LISTGROUP, XOVER
// and XHDR step with it.
CacheEntry* cache_get_next_present(int group, int32_t from, int step);
void cache_release(CacheEntry* entry);
int remove_article(int group, int number);
void cache_flush_removals();

// Lower-level operations (callers hold store_lock for lookup and evict).
CacheEntry* cache_lookup(int group, int number);
CacheEntry* cache_lock(int group, int number);
CacheEntry* cache_create(int group, int number);          // null when every candidate is locked
CacheEntry* cache_lock_or_create(int group, int number);  // null when every candidate is locked
void cache_evict(CacheEntry* entry);

// Read-only inspection: the article numbers on list 1 (used once) or list 2
// (used again), oldest first.
std::vector<int> cache_list_numbers(int list);
