// The bookkeeping of the overview_memory budget: the memory the kept overview
// lines of all groups take, counted per block of OVERVIEW_BLOCK consecutive
// article numbers of one group, and the order in which the blocks were last
// listed. When a line is to be kept and the budget would be passed, the
// blocks listed longest ago are let go whole (their lines are made again from
// the heads when a listing needs them).
//
// Recency is kept per block, not per line, so a listing that copies kept
// lines touches each block once per copied run, never each line.
//
// Pure: no lock, no globals. present_numbers.cpp keeps one under store_lock
// and does the letting go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

// Article numbers per block: with lines of about 1 KB a block is about 64 KB,
// so the default budget is counted in about a thousand blocks.
constexpr int OVERVIEW_BLOCK_SHIFT = 6;
constexpr int32_t OVERVIEW_BLOCK = 1 << OVERVIEW_BLOCK_SHIFT;

// A block: its group and the first article number it covers.
struct OverviewBlock {
    int group;
    int32_t first;
    bool operator==(const OverviewBlock&) const = default;
};

class OverviewBudget {
public:
    OverviewBudget() = default;
    // Its blocks point into its own list: not to be copied.
    OverviewBudget(const OverviewBudget&) = delete;
    OverviewBudget& operator=(const OverviewBudget&) = delete;

    // What one block's own bookkeeping costs (a map node and a list node,
    // with the allocator's headers), counted with the lines of a block that
    // has any.
    static constexpr size_t BLOCK_COST = 128;

    // A line of cost bytes kept for number: counted, and its block made the
    // most recently listed.
    void kept(int group, int32_t number, size_t cost);
    // A line of cost bytes (as counted when it was kept) let go. A block
    // left without lines is forgotten.
    void dropped(int group, int32_t number, size_t cost);
    // The blocks of group that hold kept lines of from..to were listed: they
    // become the most recently listed, the highest last.
    void listed(int group, int32_t from, int32_t to);
    // Forgets every block of group (all its lines were let go at once).
    void clear(int group);
    // The least recently listed block other than the one number of group
    // falls in; false when there is none.
    bool oldest_other(int group, int32_t number, OverviewBlock* block) const;
    // What the block number of group falls in counts now (its lines and its
    // own cost), 0 when it holds no line: letting other blocks go never
    // makes total() smaller than this.
    size_t block_total(int group, int32_t number) const {
        auto it = blocks_.find(key_of(group, number));
        return it == blocks_.end() ? 0 : it->second.bytes + BLOCK_COST;
    }
    // What keeping a line of cost bytes for number would add to total().
    size_t added_by(int group, int32_t number, size_t cost) const {
        return blocks_.count(key_of(group, number)) ? cost : cost + BLOCK_COST;
    }
    // Bytes counted: the lines and the blocks' own bookkeeping.
    size_t total() const { return total_; }
    // Read-only inspection: the blocks, listed longest ago first.
    std::vector<OverviewBlock> order() const;

private:
    using Key = std::pair<int, int32_t>;  // group, block index
    struct Block {
        size_t bytes;                    // of its kept lines
        std::list<Key>::iterator place;  // in order_
    };
    static Key key_of(int group, int32_t number) { return {group, number >> OVERVIEW_BLOCK_SHIFT}; }

    std::map<Key, Block> blocks_;
    std::list<Key> order_;  // least recently listed first
    size_t total_ = 0;
};
