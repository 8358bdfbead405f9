// Expire: which articles a pass removes, and the daily-time rule.
#include "store/expire.h"

#include "tests/unit/store_fixture.h"

namespace {

// Only names the StoreTest fixture; dir(), put_article, scan and the other helpers come from it.
class ExpireTest : public StoreTest {};

}  // namespace

// Articles 1..10, scanned while young; then some files are made old and a
// pass runs. The group is cut at the newest old article.
TEST_F(ExpireTest, a_pass_removes_everything_up_to_the_newest_old_article) {
    // old lists the articles whose files are aged before the pass, and kept, low, count and next
    // are what must hold after it. With only 7 old, articles 1 to 7 all go, leaving low 8 and
    // count 3.
    struct Case {
        const char* name;
        std::vector<int> old;
        int32_t age;
        std::vector<int> kept;
        int32_t low, count;
        int next;
    } cases[] = {
        {"oldest four", {1, 2, 3, 4}, 30 * DAY, range(5, 10), 5, 6, 11},
        {"only 7, copied in by hand", {7}, 30 * DAY, range(8, 10), 8, 3, 11},
        {"all", range(1, 10), 30 * DAY, {}, 11, 0, 11},
        {"none with an age of never", range(1, 10), NEVER_EXPIRES, range(1, 10), 1, 10, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory and a fresh bak directory, where every removed
        // file must end up.
        std::filesystem::remove_all(dir());
        make_bak();
        group_table[0].expire_age = c.age;
        for (int n = 1; n <= 10; ++n) put_article(n);
        scan();
        ASSERT_EQ(group_table[0].count, 10);
        // An mtime of 1000 seconds is older than any expire age, yet with NEVER_EXPIRES the same
        // files all stay.
        for (int n : c.old) set_mtime(file(n), 1000);  // 1970: as old as it gets

        expire_all();
        EXPECT_EQ(numbers_in(dir()), c.kept);
        std::vector<int> removed;
        for (int n = 1; n <= 10; ++n)
            if (std::find(c.kept.begin(), c.kept.end(), n) == c.kept.end()) removed.push_back(n);
        EXPECT_EQ(numbers_in(dir() + "/bak"), removed);
        EXPECT_EQ(group_table[0].low, c.low);
        // high stays 10 even when everything goes: the empty group has low 11, and mess.max keeps
        // 10 so numbering goes on at 11.
        EXPECT_EQ(group_table[0].high, 10);
        EXPECT_EQ(group_table[0].count, c.count);
        if (c.count == 0) {
            EXPECT_EQ(read_file(dir() + "/mess.max"), "10");
        }
        EXPECT_EQ(next_number(), c.next);
        // Dropped so that cached heads of this case's files do not answer lookups in the next
        // case.
        cache_reset();
    }
}

TEST_F(ExpireTest, an_article_being_read_goes_when_its_reader_lets_go) {
    make_bak();
    for (int n = 1; n <= 6; ++n) put_article(n);
    scan();
    for (int n = 1; n <= 4; ++n) set_mtime(file(n), 1000);
    HeldEntry reader = cache_get(0, 3);
    ASSERT_TRUE(reader);

    // Article 3 is held, so the pass leaves its file and still counts it until the release, though
    // lookups no longer find it.
    expire_all();
    EXPECT_EQ(numbers_in(dir()), (std::vector<int>{3, 5, 6}));
    EXPECT_EQ(cache_get(0, 3), nullptr);
    EXPECT_EQ(group_table[0].low, 3);
    EXPECT_EQ(group_table[0].count, 3);

    reader.reset();
    EXPECT_EQ(numbers_in(dir()), (std::vector<int>{5, 6}));
    EXPECT_EQ(numbers_in(dir() + "/bak"), range(1, 4));
    EXPECT_EQ(group_table[0].low, 5);
    EXPECT_EQ(group_table[0].count, 2);
}

TEST_F(ExpireTest, a_group_without_a_directory_is_skipped) {
    // No articles were written, so the group has no directory, and the hand-set numbers must
    // survive the pass.
    group_table[0].low = 1;
    group_table[0].high = 5;
    group_table[0].count = 5;
    expire_all();
    EXPECT_EQ(group_table[0].count, 5);
}

// The daily rule at successive wake-ups: a time fires once at the first
// wake-up within 10 minutes after it and is re-armed more than an hour after
// it, counting across midnight.
TEST(DailyExpireTest, fires_once_within_ten_minutes_and_rearms_after_an_hour) {
    // minute_of_day runs from 0 to 1439, due is the expected return, and done_after is the flag
    // that must be left.
    struct Step {
        int minute_of_day;
        int due;
        int done_after;
    };
    struct Case {
        const char* name;
        int hour, minute;
        std::vector<Step> steps;
    } cases[] = {
        {"03:00 started at 03:05", 3, 0, {{185, 1, 1}, {186, 0, 1}, {240, 0, 1}, {241, 0, 0}, {180, 1, 1}}},
        {"03:00 started at 03:30", 3, 0, {{210, 0, 0}, {1439, 0, 0}, {179, 0, 0}, {180, 1, 1}}},
        {"03:00 first seen at 03:09", 3, 0, {{189, 1, 1}}},
        {"03:00 first seen at 03:10", 3, 0, {{190, 0, 0}}},
        {"23:55 across midnight",
         23,
         55,
         {{1435, 1, 1}, {1439, 0, 1}, {0, 0, 1}, {55, 0, 1}, {56, 0, 0}, {1434, 0, 0}, {1436, 1, 1}}},
        {"00:00 fired at 23:59 is not yet due", 0, 0, {{1439, 0, 0}, {0, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // done carries over from step to step as the rule's only state. For 03:00, step 240 is
        // exactly an hour after and stays done, 241 re-arms it, and 190 is ten minutes after,
        // already too late.
        int done = 0;
        for (const Step& s : c.steps) {
            EXPECT_EQ(daily_expire_due(&done, c.hour, c.minute, s.minute_of_day), s.due) << s.minute_of_day;
            EXPECT_EQ(done, s.done_after) << s.minute_of_day;
        }
    }
}
