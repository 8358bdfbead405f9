// The numbers of the articles present in each group, in order: what the scan
// of a group's directory found, plus every number posting allocates, less
// every article removed. Walks over a group (first and last article, next and
// previous, LISTGROUP, XOVER and XHDR ranges, the new low after a removal,
// expire) step from present number to present number, so their cost follows
// the articles that exist, never the width of the range between low and high:
// one stray file numbered near 2147483647 costs one step, not two billion.
//
// Each present number also carries its overview line once one was made: the
// bytes of the XOVER line after the number field and its TAB, or nothing yet.
// A line is made from the article's cached head the first time a listing
// needs it and kept until the number leaves the set, so later listings of
// the same range copy kept lines and read no head. Clearing a group's set
// (the scan at start and restart) drops its lines too.
//
// The kept lines of all groups together stay within overview_memory bytes
// (0: no bound), each counted at what its heap block really takes. Past it,
// the lines listed longest ago are let go, a block of 64 numbers of a group
// at a time (overview_budget.h), and made again from the heads when a
// listing needs them, as after a restart. The budget is read whenever a line
// is kept, so the value a restart reads applies from then on.
//
// Every operation takes store_lock (it is recursive, so callers may hold it).
#pragma once

#include <cstddef>
#include <cstdint>

void present_clear(int group);
void present_add(int group, int32_t number);
// Takes number out of the group's set, with its overview line; true when it
// was there.
bool present_remove(int group, int32_t number);
// The smallest present number at or above number, or 0 when there is none.
int32_t present_at_or_after(int group, int32_t number);
// The largest present number at or below number, or 0 when there is none.
int32_t present_at_or_before(int group, int32_t number);
// How many numbers the group's set holds.
int32_t present_count(int group);

// Keeps text (length bytes, the overview line after "N\t") for number, when
// number is present and has no line yet; otherwise nothing changes, so a line
// made for an article removed meanwhile never comes back. Lets go of the
// lines listed longest ago to stay within overview_memory; keeps nothing
// when even that leaves no room.
void present_keep_overview(int group, int32_t number, const char* text, size_t length);
// Drops number's overview line (the number stays present).
void present_forget_overview(int group, int32_t number);

// What present_copy_overview did.
struct OverviewCopy {
    size_t length;  // bytes written to the buffer
    int32_t next;   // the first number from..to not copied; 0 when none is left
    bool unknown;   // next is present and has no overview line
};
// Writes the XOVER lines ("N\t" and the kept text) of the present numbers
// from..to, upwards, into buffer (size bytes), in one hold of store_lock and
// one ordered pass. Stops at the first present number without a line
// (unknown), at the first line that does not fit, or after to. The copied
// lines count as listed now for the budget.
OverviewCopy present_copy_overview(int group, int32_t from, int32_t to, char* buffer, size_t size);
