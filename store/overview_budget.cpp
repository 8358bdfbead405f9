// The per-block counting and recency of the kept overview lines.
#include "store/overview_budget.h"

#include <algorithm>

namespace {

// The first block of blocks (sorted by index) at or above index.
template <typename Blocks>
auto at_or_after(Blocks& blocks, int32_t index) {
    // Binary search over a vector kept sorted by index; gives end when every block lies below
    // index.
    return std::lower_bound(blocks.begin(), blocks.end(), index,
                            [](const auto& b, int32_t i) { return b.index < i; });
}

}  // namespace

// The block that number falls in, found by its group's vector and index; null when the group has
// no blocks or none with that index.
const OverviewBudget::Block* OverviewBudget::find(int group, int32_t number) const {
    auto g = groups_.find(group);
    if (g == groups_.end()) return nullptr;
    auto it = at_or_after(g->second, index_of(number));
    return it != g->second.end() && it->index == index_of(number) ? &*it : nullptr;
}

size_t OverviewBudget::block_total(int group, int32_t number) const {
    const Block* b = find(group, number);
    return b ? b->bytes + BLOCK_COST : 0;
}

// Inserting at the lower_bound position keeps the vector sorted. For example, number 130 gives
// index 130 >> 6 = 2, the block of 128..191. A new block adds BLOCK_COST once, besides the line's
// cost.
void OverviewBudget::kept(int group, int32_t number, size_t cost) {
    Blocks& blocks = groups_[group];
    const int32_t index = index_of(number);
    auto it = at_or_after(blocks, index);
    if (it == blocks.end() || it->index != index) {
        it = blocks.insert(it, Block{index, 0, 0});
        total_ += BLOCK_COST;
    }
    it->bytes += cost;
    it->stamp = ++clock_;
    total_ += cost;
}

void OverviewBudget::dropped(int group, int32_t number, size_t cost) {
    auto g = groups_.find(group);
    if (g == groups_.end()) return;
    Blocks& blocks = g->second;
    auto it = at_or_after(blocks, index_of(number));
    if (it == blocks.end() || it->index != index_of(number)) return;
    // Clamping keeps bytes from wrapping below zero when more is dropped than was counted.
    if (cost > it->bytes) cost = it->bytes;
    it->bytes -= cost;
    total_ -= cost;
    if (it->bytes > 0) return;
    // A block with no bytes left stops counting its BLOCK_COST. An emptied group is erased, so the
    // scans in oldest_other and order never meet empty groups.
    blocks.erase(it);
    total_ -= BLOCK_COST;
    if (blocks.empty()) groups_.erase(g);
}

void OverviewBudget::listed(int group, int32_t from, int32_t to) {
    if (from > to) return;
    auto g = groups_.find(group);
    if (g == groups_.end()) return;
    Blocks& blocks = g->second;
    // Stamps go out in ascending index order, so the highest block listed gets the latest stamp.
    // For example, 100..300 restamps any present blocks of indices 1 to 4.
    const int32_t last = index_of(to);
    for (auto it = at_or_after(blocks, index_of(from)); it != blocks.end() && it->index <= last; ++it)
        it->stamp = ++clock_;
}

void OverviewBudget::clear(int group) {
    auto g = groups_.find(group);
    if (g == groups_.end()) return;
    for (const Block& b : g->second) total_ -= b.bytes + BLOCK_COST;
    groups_.erase(g);
}

// Every stamp comes from ++clock_, so stamps are unique and the strict comparison picks one block.
// Own is skipped by address.
bool OverviewBudget::oldest_other(int group, int32_t number, OverviewBlock* block) const {
    const Block* own = find(group, number);
    const Block* oldest = nullptr;
    int oldest_group = 0;
    for (const auto& [g, blocks] : groups_)
        for (const Block& b : blocks)
            if (&b != own && (!oldest || b.stamp < oldest->stamp)) {
                oldest = &b;
                oldest_group = g;
            }
    if (!oldest) return false;
    *block = OverviewBlock{oldest_group, oldest->index << OVERVIEW_BLOCK_SHIFT};
    return true;
}

std::vector<OverviewBlock> OverviewBudget::order() const {
    std::vector<std::pair<uint64_t, OverviewBlock>> stamped;
    for (const auto& [g, blocks] : groups_)
        for (const Block& b : blocks)
            stamped.push_back({b.stamp, OverviewBlock{g, b.index << OVERVIEW_BLOCK_SHIFT}});
    std::sort(stamped.begin(), stamped.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<OverviewBlock> blocks;
    for (const auto& s : stamped) blocks.push_back(s.second);
    return blocks;
}
