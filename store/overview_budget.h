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
#include <map>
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
    // What one block's own bookkeeping costs (its slot in its group's
    // vector, with room for the vector's growth), counted with the lines of
    // a block that has any.
    static constexpr size_t BLOCK_COST = 64;

    // A line of cost bytes kept for number: counted, and its block made the
    // most recently listed.
    void kept(int group, int32_t number, size_t cost);
    // A line of cost bytes (as counted when it was kept) let go. A block
    // left without lines is forgotten.
    void dropped(int group, int32_t number, size_t cost);
    // The blocks of group that hold kept lines of from..to were listed: they
    // become the most recently listed, the highest last. Costs one stamp
    // per block, written in one pass over a contiguous array.
    void listed(int group, int32_t from, int32_t to);
    // Forgets every block of group (all its lines were let go at once).
    void clear(int group);
    // The least recently listed block other than the one number of group
    // falls in; false when there is none. Looks at every block: it runs only
    // when a line is kept past the budget.
    bool oldest_other(int group, int32_t number, OverviewBlock* block) const;
    // What the block number of group falls in counts now (its lines and its
    // own cost), 0 when it holds no line: letting other blocks go never
    // makes total() smaller than this.
    size_t block_total(int group, int32_t number) const;
    // What keeping a line of cost bytes for number would add to total().
    size_t added_by(int group, int32_t number, size_t cost) const {
        return block_total(group, number) > 0 ? cost : cost + BLOCK_COST;
    }
    // Bytes counted: the lines and the blocks' own bookkeeping.
    size_t total() const { return total_; }
    // Read-only inspection: the blocks, listed longest ago first.
    std::vector<OverviewBlock> order() const;

private:
    struct Block {
        int32_t index;   // number >> OVERVIEW_BLOCK_SHIFT
        size_t bytes;    // of its kept lines
        uint64_t stamp;  // when last listed or kept into: higher is later
    };
    using Blocks = std::vector<Block>;  // of one group, by index
    static int32_t index_of(int32_t number) { return number >> OVERVIEW_BLOCK_SHIFT; }
    const Block* find(int group, int32_t number) const;

    std::map<int, Blocks> groups_;
    uint64_t clock_ = 0;
    size_t total_ = 0;
};
