// A post given up after its number was taken (connection lost, text refused,
// write failed): its file and number go while the entry is still being
// written, so nothing of it is ever found, listed or kept; its number stays
// used. Given up by abandon_article, by its holder going out of scope (a
// session unwinding), and after a cancel named it while it was written.
#include <string>

#include "store/article_io.h"
#include "tests/unit/store_fixture.h"

namespace {

enum class GivenUp { abandon, out_of_scope, cancelled_while_written };

class AbandonedPost : public StoreTest, public ::testing::WithParamInterface<GivenUp> {};

// Begins the post of number as POST does: the record filled, the file's
// head and first text written, the entry still flagged WRITING.
void begin_post(HeldEntry& entry, int number) {
    entry->header.lines = 2;
    entry->header.bytes = 100;
    entry->header.text_end = -1;
    ArticleWriter file;
    ASSERT_TRUE(file.open(0, number));
    ASSERT_TRUE(file.write_start(entry->header, "Message-ID: <x>\r\n", 17));
}

TEST_P(AbandonedPost, leaves_nothing_but_its_used_number) {
    for (int n = 1; n <= 3; ++n) put_article(n);
    scan();
    int number = 0;
    {
        HeldEntry entry = allocate_article(0, &number);
        ASSERT_TRUE(entry);
        ASSERT_EQ(number, 4);
        begin_post(entry, number);
        ASSERT_TRUE(path_exists(file(4)));
        // A listing that found the entry could not keep a line for it.
        cache_keep_overview(entry.get(), "kept\tline\r\n", 11);
        switch (GetParam()) {
        case GivenUp::abandon: abandon_article(entry); break;
        case GivenUp::out_of_scope: break;
        case GivenUp::cancelled_while_written:
            remove_article(0, number);
            ASSERT_TRUE(path_exists(file(4)));  // the post still holds it
            abandon_article(entry);
            break;
        }
    }
    EXPECT_FALSE(path_exists(file(4)));
    EXPECT_EQ(cache_get(0, 4), nullptr);
    EXPECT_EQ(article_time(0, 4), 0);
    EXPECT_EQ(present_at_or_after(0, 4), 0);
    EXPECT_EQ(group_table[0].count, 3);
    EXPECT_EQ(group_table[0].low, 1);
    EXPECT_EQ(group_table[0].high, 4);
    EXPECT_EQ(cache_pins, 0);
    // The number stays used: the next post gets 5, and no listing shows 4.
    HeldEntry next = allocate_article(0, &number);
    EXPECT_EQ(number, 5);
    char listing[256];
    OverviewCopy copy = cache_copy_overview(0, 4, 5, listing, sizeof listing);
    EXPECT_EQ(copy.length, 0u);
    EXPECT_EQ(copy.next, 5);  // the first line to make is 5's, once written
}

// A post given up in an empty group leaves it empty, numbering on after it.
TEST_P(AbandonedPost, in_an_empty_group_leaves_it_empty) {
    scan();
    int number = 0;
    {
        HeldEntry entry = allocate_article(0, &number);
        ASSERT_EQ(number, 1);
        begin_post(entry, number);
        if (GetParam() == GivenUp::cancelled_while_written) remove_article(0, number);
        if (GetParam() != GivenUp::out_of_scope) abandon_article(entry);
    }
    EXPECT_FALSE(path_exists(file(1)));
    EXPECT_EQ(group_table[0].count, 0);
    EXPECT_EQ(group_table[0].low, 2);
    EXPECT_EQ(cache_get(0, 0), nullptr);
    HeldEntry next = allocate_article(0, &number);
    EXPECT_EQ(number, 2);
}

INSTANTIATE_TEST_SUITE_P(GivenUp, AbandonedPost,
                         ::testing::Values(GivenUp::abandon, GivenUp::out_of_scope,
                                           GivenUp::cancelled_while_written));

}  // namespace
