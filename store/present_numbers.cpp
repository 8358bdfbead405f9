// The per-group sets of present article numbers.
#include "store/present_numbers.h"

#include <mutex>
#include <set>

#include "base/settings.h"
#include "base/state.h"

namespace {

// One ordered set per group slot. A set node is allocated per article: the
// price of walks that skip number gaps of any width in one step.
std::set<int32_t> present[MAX_GROUPS];

bool valid_slot(int group) { return group >= 0 && group < MAX_GROUPS; }

}  // namespace

void present_clear(int group) {
    std::lock_guard guard(store_lock);
    if (valid_slot(group)) present[group].clear();
}

void present_add(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (valid_slot(group) && number > 0) present[group].insert(number);
}

bool present_remove(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    return valid_slot(group) && present[group].erase(number) > 0;
}

int32_t present_at_or_after(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return 0;
    auto it = present[group].lower_bound(number);
    return it == present[group].end() ? 0 : *it;
}

int32_t present_at_or_before(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return 0;
    auto it = present[group].upper_bound(number);
    return it == present[group].begin() ? 0 : *std::prev(it);
}

int32_t present_count(int group) {
    std::lock_guard guard(store_lock);
    return valid_slot(group) ? static_cast<int32_t>(present[group].size()) : 0;
}
