// The per-block counting and recency of the kept overview lines.
#include "store/overview_budget.h"

void OverviewBudget::kept(int group, int32_t number, size_t cost) {
    const Key key = key_of(group, number);
    auto [it, created] = blocks_.try_emplace(key, Block{0, order_.end()});
    if (created) {
        it->second.place = order_.insert(order_.end(), key);
        total_ += BLOCK_COST;
    } else {
        order_.splice(order_.end(), order_, it->second.place);
    }
    it->second.bytes += cost;
    total_ += cost;
}

void OverviewBudget::dropped(int group, int32_t number, size_t cost) {
    auto it = blocks_.find(key_of(group, number));
    if (it == blocks_.end()) return;
    Block& block = it->second;
    if (cost > block.bytes) cost = block.bytes;
    block.bytes -= cost;
    total_ -= cost;
    if (block.bytes > 0) return;
    order_.erase(block.place);
    blocks_.erase(it);
    total_ -= BLOCK_COST;
}

void OverviewBudget::listed(int group, int32_t from, int32_t to) {
    if (from > to) return;
    const Key last = key_of(group, to);
    for (auto it = blocks_.lower_bound(key_of(group, from)); it != blocks_.end() && it->first <= last; ++it)
        order_.splice(order_.end(), order_, it->second.place);
}

void OverviewBudget::clear(int group) {
    auto it = blocks_.lower_bound(Key{group, INT32_MIN});
    while (it != blocks_.end() && it->first.first == group) {
        total_ -= it->second.bytes + BLOCK_COST;
        order_.erase(it->second.place);
        it = blocks_.erase(it);
    }
}

bool OverviewBudget::oldest_other(int group, int32_t number, OverviewBlock* block) const {
    const Key own = key_of(group, number);
    for (const Key& key : order_) {
        if (key == own) continue;
        *block = OverviewBlock{key.first, key.second << OVERVIEW_BLOCK_SHIFT};
        return true;
    }
    return false;
}

std::vector<OverviewBlock> OverviewBudget::order() const {
    std::vector<OverviewBlock> blocks;
    for (const Key& key : order_)
        blocks.push_back(OverviewBlock{key.first, key.second << OVERVIEW_BLOCK_SHIFT});
    return blocks;
}
