// The header cache: article heads of recently used articles, keyed by
// (group, number), in two recency lists with a hash index. A lookup hands out
// a HeldEntry: the entry pinned (never evicted while held) until the
// HeldEntry gives it back, at the latest when it goes out of scope, also when
// disconnect unwinds the session.
//
// header_cache.cpp holds the entries, their pins and the removal of articles
// (an article removed while pinned goes when its last holder lets go);
// cache_lookup.cpp holds the lookups, which read heads from the files on a
// miss, the article numbering of posts and remove_article.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/settings.h"
#include "store/article_file.h"
#include "store/present_numbers.h"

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
    int32_t pins;         // holders; a pinned entry is never evicted
    ArticleFileHeader header;
};

// Counters (changed under store_lock). cache_pins counts the pins held.
extern int cache_hits;
extern int cache_fails;
extern int cache_pins;
extern int first_count;
extern int second_count;

// The counters read together (taken under store_lock).
struct CacheCounters {
    int first;   // entries on list 1 (used once)
    int second;  // entries on list 2 (used again)
    int hits;
    int fails;  // lookups that read the file
    int pins;
};
CacheCounters cache_counters();

// Allocates the three blocks for the current cache_size (false when memory
// is short) and frees them. The shares are fitted as fit_cache_size does. cache_free keeps the entry array
// until the next cache_allocate has its new one, so entries handed out before a restart never share an
// address with the new array and cache_unpin ignores them.
bool cache_allocate();
void cache_free();
// Entries in the current array (0 when none is allocated).
int cache_slots();
// Empties the cache: every entry free, both lists and the index empty.
void cache_reset();

// Gives back one pin of entry (null: nothing). The last pin of an entry
// flagged REMOVE, or still flagged WRITING (a post given up), removes its
// article. A pin from before the last restart, or one already given back, is
// ignored. HeldEntry calls it; call it
// only for a pin taken out of a HeldEntry with release().
void cache_unpin(CacheEntry* entry);

// A pinned cache entry, given back when the HeldEntry is reset, assigned or
// destroyed. Null when the lookup found nothing.
class [[nodiscard]] HeldEntry {
public:
    HeldEntry() = default;
    explicit HeldEntry(CacheEntry* entry) : entry_(entry) {}
    HeldEntry(HeldEntry&& other) noexcept : entry_(other.release()) {}
    HeldEntry& operator=(HeldEntry&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;
    ~HeldEntry() { reset(); }

    CacheEntry* get() const { return entry_; }
    CacheEntry* operator->() const { return entry_; }
    explicit operator bool() const { return entry_ != nullptr; }
    bool operator==(std::nullptr_t) const { return entry_ == nullptr; }
    // Gives the pin back (if any) and holds entry instead.
    void reset(CacheEntry* entry = nullptr) {
        CacheEntry* old = entry_;
        entry_ = entry;
        cache_unpin(old);
    }
    // Hands the pin to the caller, who gives it back with cache_unpin.
    CacheEntry* release() {
        CacheEntry* entry = entry_;
        entry_ = nullptr;
        return entry;
    }

private:
    CacheEntry* entry_ = nullptr;
};

// The lookups (cache_lookup.cpp). Each takes store_lock itself and lets go of
// it while a head is read from its file, so none may be called with the lock
// held. 0 and -1 stand for the group's first and last article.
HeldEntry cache_get(int group, int number);
// Where a lookup that misses may read the article's whole file, so that a
// request for its text reads the file once: room(owner, text_bytes) gives
// room for the whole file (ARTICLE_HEAD_SIZE + text_bytes + 1 bytes), or
// null when the text is not to be read whole. Asked only for a text longer
// than the record's text area.
struct WholeFileRoom {
    char* (*room)(void* owner, long text_bytes);
    void* owner;
    // Set by cache_get_whole when it answered an entry whose head it read
    // from the file just now, together with the whole file, into this room:
    // the head, then exactly the entry's header.bytes of text, all read in
    // one go and the head decoded from these bytes. Null otherwise (a hit,
    // or a file not read whole).
    char* bytes = nullptr;
};
// cache_get that, on a miss, reads the file whole into whole's room when it
// gives one (whole may be null).
HeldEntry cache_get_whole(int group, int number, WholeFileRoom* whole);
// Whether the last cache_get, cache_next or cache_prev of the calling thread
// answered null because every entry was in use: the article may exist, and
// the request should fail for now rather than call it missing.
bool cache_lacked_room();
HeldEntry cache_next(int group, int number);
HeldEntry cache_prev(int group, int number);
// The pinned entry of the first existing article from number on, upwards
// (step 1) or downwards (step -1), within the group's low..high; null when
// there is none, or when no entry was free (cache_lacked_room then says so).
// Only numbers present in the group are tried, so the cost follows the
// articles, not the width of the range. The range walks of LISTGROUP, XOVER
// and XHDR step with it.
HeldEntry cache_get_next_present(int group, int32_t from, int step);
// Removes the article: at once when no one holds its entry, else when the
// last holder lets go.
int remove_article(int group, int number);
// The overview lines kept with the present numbers (present_numbers.h).
// Keeps text, the overview line made from the head of the held entry, for
// its article: only while the entry is of the current build (a head read
// before a restart never fills the rebuilt store) and its article is neither
// being written nor being removed.
void cache_keep_overview(const CacheEntry* entry, const char* text, size_t length);
// present_copy_overview over the part of from..to inside the group's
// low..high; nothing for a group that does not exist.
OverviewCopy cache_copy_overview(int group, int32_t from, int32_t to, char* buffer, size_t size);
// Next number of group with a pinned cache entry flagged WRITING; null (and
// no number used) when the cache has no free entry.
HeldEntry allocate_article(int group, int* number);
// Ends the writing of an allocated article: readers see it from now on, and
// the pin is given back.
void finish_article(HeldEntry& entry);
// Gives up an allocated article that was not finished (the connection was
// lost, the text was refused, a write failed): its file and number go while
// the entry is still flagged WRITING, in one hold of store_lock, so no lookup,
// listing or kept overview line ever shows it. Its number stays used. An
// entry still WRITING that goes out of scope (a session unwinding) is given
// up the same way.
void abandon_article(HeldEntry& entry);

// Removes the files of every entry still flagged REMOVE (before a rebuild or
// the end of the process).
void cache_flush_removals();
// 2147483647 while being written, the stored time, or 0 when absent.
int32_t article_time(int group, int number);

// Lower-level operations; the caller holds store_lock.
CacheEntry* cache_lookup_locked(int group, int number);
// Pins the entry of (group, number), or one created for it; null when every
// candidate is pinned.
CacheEntry* cache_pin_locked(int group, int number);
CacheEntry* cache_pin_or_create_locked(int group, int number);
void cache_evict_locked(CacheEntry* entry);
// Moves the article file aside (or deletes it) and updates the group's
// numbers. Only a number the group counts changes them; a counted article
// whose file is already gone (a post that could not write it, a file deleted
// by hand) leaves the count; a read-only file, or one that is not a regular
// file, stays and changes nothing.
void delete_article_file_locked(int group, int number);

// Read-only inspection: the article numbers on list 1 (used once) or list 2
// (used again), oldest first.
std::vector<int> cache_list_numbers(int list);
