// The per-group sets of present article numbers and their overview lines.
#include "store/present_numbers.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/formatted_text.h"
#include "base/settings.h"
#include "base/state.h"

namespace {

// One ordered map per group slot, a node allocated per article: the price of
// walks that skip number gaps of any width in one step. The value is the
// overview line without its number field, empty while not yet made (a made
// line is never empty: it holds its TABs). A node costs about 80 bytes, plus
// the line's own allocation once made.
std::map<int32_t, std::string> present[MAX_GROUPS];

bool valid_slot(int group) { return group >= 0 && group < MAX_GROUPS; }

// Writes number in decimal and a TAB at out; returns the length.
size_t write_number_field(char* out, int32_t number) {
    size_t n = decimal_text(out, number);
    out[n] = '\t';
    return n + 1;
}

}  // namespace

void present_clear(int group) {
    std::lock_guard guard(store_lock);
    if (valid_slot(group)) present[group].clear();
}

void present_add(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    // Posts and scans add in ascending order: the hint makes that one step.
    if (valid_slot(group) && number > 0) present[group].try_emplace(present[group].end(), number);
}

bool present_remove(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    return valid_slot(group) && present[group].erase(number) > 0;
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
    it->second.assign(text, length);
}

void present_forget_overview(int group, int32_t number) {
    std::lock_guard guard(store_lock);
    if (!valid_slot(group)) return;
    auto it = present[group].find(number);
    if (it != present[group].end()) std::string().swap(it->second);
}

OverviewCopy present_copy_overview(int group, int32_t from, int32_t to, char* buffer, size_t size) {
    std::lock_guard guard(store_lock);
    OverviewCopy copy{0, 0, false};
    if (!valid_slot(group) || from > to) return copy;
    const auto& numbers = present[group];
    for (auto it = numbers.lower_bound(from); it != numbers.end() && it->first <= to; ++it) {
        const std::string& line = it->second;
        copy.next = it->first;
        if (line.empty()) {
            copy.unknown = true;
            return copy;
        }
        // The number field takes at most 11 bytes.
        if (size - copy.length < line.size() + 11) return copy;
        copy.length += write_number_field(buffer + copy.length, it->first);
        memcpy(buffer + copy.length, line.data(), line.size());
        copy.length += line.size();
    }
    copy.next = 0;
    return copy;
}
