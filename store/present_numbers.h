// The numbers of the articles present in each group, in order: what the scan
// of a group's directory found, plus every number posting allocates, less
// every article removed. Walks over a group (first and last article, next and
// previous, LISTGROUP, XOVER and XHDR ranges, the new low after a removal,
// expire) step from present number to present number, so their cost follows
// the articles that exist, never the width of the range between low and high:
// one stray file numbered near 2147483647 costs one step, not two billion.
//
// Every operation takes store_lock (it is recursive, so callers may hold it).
#pragma once

#include <cstdint>

void present_clear(int group);
void present_add(int group, int32_t number);
// Takes number out of the group's set; true when it was there.
bool present_remove(int group, int32_t number);
// The smallest present number at or above number, or 0 when there is none.
int32_t present_at_or_after(int group, int32_t number);
// The largest present number at or below number, or 0 when there is none.
int32_t present_at_or_before(int group, int32_t number);
// How many numbers the group's set holds.
int32_t present_count(int group);
