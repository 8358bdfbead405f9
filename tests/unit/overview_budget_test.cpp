// The bookkeeping of the kept overview lines' budget: what is counted per
// block of article numbers, and which block is let go first.

#include "store/overview_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr size_t B = OverviewBudget::BLOCK_COST;

}  // namespace

// Lines count with their block's own cost; a block goes from the count with
// its last line, a group's blocks with the group.
TEST(OverviewBudget, CountsLinesPerBlockOfNumbers) {
    OverviewBudget budget;
    EXPECT_EQ(budget.added_by(0, 1, 100), 100 + B);
    budget.kept(0, 1, 100);
    EXPECT_EQ(budget.added_by(0, 63, 50), 50u);  // same block
    budget.kept(0, 63, 50);
    EXPECT_EQ(budget.added_by(0, 64, 50), 50 + B);  // the next block
    budget.kept(0, 64, 70);
    budget.kept(1, 1, 30);
    EXPECT_EQ(budget.total(), 250 + 3 * B);
    EXPECT_EQ(budget.block_total(0, 10), 150 + B);
    EXPECT_EQ(budget.block_total(2, 10), 0u);

    budget.dropped(0, 1, 100);
    EXPECT_EQ(budget.total(), 150 + 3 * B);
    budget.dropped(0, 63, 50);  // its block's last line
    EXPECT_EQ(budget.total(), 100 + 2 * B);
    budget.dropped(0, 5, 40);  // no such block: nothing
    EXPECT_EQ(budget.total(), 100 + 2 * B);
    budget.clear(0);
    EXPECT_EQ(budget.total(), 30 + B);
    budget.clear(1);
    EXPECT_EQ(budget.total(), 0u);
}

// The block listed (or kept into) longest ago goes first; listing a range
// renews only the blocks holding lines inside it; the block a line is being
// kept for is never the one let go.
TEST(OverviewBudget, LetsGoTheBlockListedLongestAgo) {
    OverviewBudget budget;
    budget.kept(0, 1, 10);    // group 0, block 0
    budget.kept(1, 200, 10);  // group 1, block 192
    budget.kept(2, 70, 10);   // group 2, block 64
    budget.kept(3, 5, 10);    // group 3, block 0
    const OverviewBlock g0{0, 0}, g1{1, 192}, g2{2, 64}, g3{3, 0};
    EXPECT_EQ(budget.order(), (std::vector<OverviewBlock>{g0, g1, g2, g3}));

    budget.listed(1, 150, 300);  // g1
    budget.listed(0, 1, 1);      // g0
    budget.listed(2, 1, 63);     // none of g2's
    budget.listed(3, 64, 900);   // none of g3's
    EXPECT_EQ(budget.order(), (std::vector<OverviewBlock>{g2, g3, g1, g0}));
    budget.kept(2, 100, 10);  // keeping renews its block
    EXPECT_EQ(budget.order(), (std::vector<OverviewBlock>{g3, g1, g0, g2}));

    OverviewBlock block;
    ASSERT_TRUE(budget.oldest_other(3, 63, &block));
    EXPECT_EQ(block, g1);  // g3 holds number 63 of group 3
    ASSERT_TRUE(budget.oldest_other(3, 64, &block));
    EXPECT_EQ(block, g3);

    OverviewBudget one;
    one.kept(4, 10, 10);
    EXPECT_FALSE(one.oldest_other(4, 20, &block));
    EXPECT_TRUE(one.oldest_other(4, 64, &block));
}

// Several blocks of one group listed in one copy are renewed in number order.
TEST(OverviewBudget, AListingRenewsItsBlocksInOrder) {
    OverviewBudget budget;
    for (int32_t n : {300, 1, 130, 70}) budget.kept(0, n, 10);
    budget.kept(1, 1, 10);
    budget.listed(0, 64, 400);
    // Let go in that order, the way the store does it.
    OverviewBlock block;
    std::vector<int32_t> firsts;
    while (budget.oldest_other(5, 1, &block)) {
        firsts.push_back(block.group * 1000 + block.first);
        budget.dropped(block.group, block.first, 10);
    }
    EXPECT_EQ(firsts, (std::vector<int32_t>{0, 1000, 64, 128, 256}));
    EXPECT_EQ(budget.total(), 0u);
}
