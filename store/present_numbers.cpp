// The per-group sets of present article numbers and their overview lines.
#include "store/present_numbers.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/formatted_text.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "platform/memory.h"
#include "store/overview_budget.h"

namespace {

// One ordered map per group slot, a node allocated per article: the price of
// walks that skip number gaps of any width in one step. The value is the
// overview line without its number field, empty while not yet made (a made
// line is never empty: it holds its TABs). A node costs 80 bytes, kept line
// or not, plus the line's own heap block once made.
std::map<int32_t, std::string> present[MAX_GROUPS];

// The memory of the kept lines of all groups, held to overview_memory.
OverviewBudget budget;

bool valid_slot(int group) { return group >= 0 && group < MAX_GROUPS; }

// Writes number in decimal and a TAB at out; returns the length.
size_t write_number_field(char* out, int32_t number) {
    size_t n = decimal_text(out, number);
    out[n] = '\t';
    return n + 1;
}

// What a kept line costs: the heap block of its text (the node it hangs in
// is the present number's, kept or not). A short line is held inside the
// string itself and costs nothing more; only a heap block may be measured.
size_t line_cost(const std::string& line) {
    const auto text = reinterpret_cast<uintptr_t>(line.data());
    const auto self = reinterpret_cast<uintptr_t>(&line);
    if (text >= self && text < self + sizeof line) return 0;
    return heap_block_size(line.data());
}

// Lets go of number's kept line (if any), counting it off the budget.
void drop_line(int group, int32_t number, std::string& line) {
    if (line.empty()) return;
    budget.dropped(group, number, line_cost(line));
    std::string().swap(line);
}

// Lets go of every kept line of block; listings make them again from the
// heads.
void drop_block(const OverviewBlock& block) {
    auto& numbers = present[block.group];
    const int32_t last = block.first + (OVERVIEW_BLOCK - 1);
    size_t lines = 0;
    for (auto it = numbers.lower_bound(block.first); it != numbers.end() && it->first <= last; ++it) {
        if (it->second.empty()) continue;
        drop_line(block.group, it->first, it->second);
        ++lines;
    }
    trace_cache_line(1, "overview-drop %d %d-%d lines=%zu kept=%zu\n", block.group, block.first, last, lines,
                     budget.total());
}

}  // namespace

void present_clear(int group) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return;
    present[group].clear();
    budget.clear(group);
}

void present_add(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    // Posts and scans add in ascending order: the hint makes that one step.
    if (valid_slot(group) && number > 0) present[group].try_emplace(present[group].end(), number);
}

bool present_remove(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return false;
    auto it = present[group].find(number);
    if (it == present[group].end()) return false;
    drop_line(group, number, it->second);
    present[group].erase(it);
    return true;
}

int32_t present_at_or_after(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return 0;
    auto it = present[group].lower_bound(number);
    return it == present[group].end() ? 0 : it->first;
}

int32_t present_at_or_before(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return 0;
    auto it = present[group].upper_bound(number);
    return it == present[group].begin() ? 0 : std::prev(it)->first;
}

int32_t present_count(int group) {
    std::lock_guard guard(store_lock);
    return valid_slot(group) ? static_cast<int32_t>(present[group].size()) : 0;
}

void present_keep_overview(int group, int32_t number, const char* text, size_t length) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group) || length == 0) return;
    auto it = present[group].find(number);
    if (it == present[group].end() || !it->second.empty()) return;
    std::string line(text, length);
    const size_t cost = line_cost(line);
    // Within the budget (0: none), the blocks listed longest ago make room;
    // a line that cannot fit even beside its own block alone is not kept
    // (listings make it from the head each time, as before it was ever kept)
    // and lets nothing go.
    const int bound = settings.overview_memory;
    if (bound > 0) {
        const size_t limit = static_cast<size_t>(bound);
        if (budget.block_total(group, number) + budget.added_by(group, number, cost) > limit) return;
        OverviewBlock oldest;
        while (budget.total() + budget.added_by(group, number, cost) > limit &&
               budget.oldest_other(group, number, &oldest))
            drop_block(oldest);
        if (budget.total() + budget.added_by(group, number, cost) > limit) return;
    }
    it->second = std::move(line);
    budget.kept(group, number, cost);
}

void present_forget_overview(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return;
    auto it = present[group].find(number);
    if (it != present[group].end()) drop_line(group, number, it->second);
}

OverviewCopy present_copy_overview(int group, int32_t from, int32_t to, char* buffer, size_t size) {
    std::lock_guard guard(store_lock);
    OverviewCopy copy{0, 0, false};
    if (!valid_slot(group) || from > to) return copy;
    const auto& numbers = present[group];
    for (auto it = numbers.lower_bound(from); it != numbers.end() && it->first <= to; ++it) {
        const std::string& line = it->second;
        if (line.empty()) {
            copy.unknown = true;
            copy.next = it->first;
            break;
        }
        // The number field takes at most 11 bytes.
        if (size - copy.length < line.size() + 11) {
            copy.next = it->first;
            break;
        }
        copy.length += write_number_field(buffer + copy.length, it->first);
        memcpy(buffer + copy.length, line.data(), line.size());
        copy.length += line.size();
    }
    // The blocks the lines came from were listed now: once per copy, not per
    // line.
    if (copy.length > 0) budget.listed(group, from, copy.next != 0 ? copy.next - 1 : to);
    return copy;
}
