// The spool: rebuilding group numbers from directories, numbering, deletion,
// Message-IDs and group names.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "tests/unit/store_fixture.h"

namespace {

using Numbers = std::vector<int>;

struct ScanCase {
    const char* name;
    Numbers young;         // article files younger than expire_age
    Numbers old;           // older than expire_age
    const char* mess_max;  // content of mess.max, or null for none
    bool with_bak;
    int32_t low, high, count;    // the group after the scan
    int next;                    // the number the next post gets
    const char* mess_max_after;  // content afterwards (null: none)
    Numbers in_bak;              // files moved aside
};

class SpoolTest : public StoreTest {};

}  // namespace

TEST_F(SpoolTest, scan_rebuilds_numbers_from_the_directory) {
    const ScanCase cases[] = {
        {"no directory", {}, {}, nullptr, false, 1, 0, 0, 1, nullptr, {}},
        {"young articles", {5, 6, 9}, {}, nullptr, false, 5, 9, 3, 10, nullptr, {}},
        {"mess.max above the files", {5, 6, 9}, {}, "12", false, 5, 12, 3, 13, "12", {}},
        {"mess.max below the files", {5, 6, 9}, {}, "7", false, 5, 9, 3, 10, "7", {}},
        {"mess.max without a number", {5, 6, 9}, {}, "none", false, 5, 9, 3, 10, "none", {}},
        {"all old, with bak", {}, {3, 4}, nullptr, true, 5, 0, 0, 5, "4", {3, 4}},
        {"all old, without bak", {}, {3, 4}, nullptr, false, 5, 0, 0, 5, "4", {}},
        {"all old, mess.max higher", {}, {3, 4}, "8", true, 9, 0, 0, 9, "8", {3, 4}},
        {"only mess.max", {}, {}, "40", false, 41, 0, 0, 41, "40", {}},
        {"mess.max garbage", {}, {}, "x1", false, 1, 0, 0, 1, "x1", {}},
        {"mess.max negative", {}, {}, "-5", false, 1, 0, 0, 1, "-5", {}},
        {"mess.max too large", {}, {}, "99999999999", false, 1, 0, 0, 1, "99999999999", {}},
        {"old ones go, young ones stay", {3, 4}, {1, 2}, nullptr, true, 3, 4, 2, 5, nullptr, {1, 2}},
        // An expired article above the kept ones still used its number.
        {"expired number above the kept ones", {1}, {5}, nullptr, true, 1, 5, 1, 6, nullptr, {5}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        cache_reset();
        std::filesystem::remove_all(dir());
        if (!c.young.empty() || !c.old.empty() || c.mess_max || c.with_bak)
            std::filesystem::create_directories(dir());
        for (int n : c.young) put_article(n, DAY);
        for (int n : c.old) put_article(n, 31 * DAY);
        if (c.mess_max) write_file(dir() + "/mess.max", c.mess_max);
        if (c.with_bak) make_bak();
        scan();

        EXPECT_TRUE(std::filesystem::is_directory(dir()));
        EXPECT_EQ(group_table[0].low, c.low);
        EXPECT_EQ(group_table[0].high, c.high);
        EXPECT_EQ(group_table[0].count, c.count);
        EXPECT_EQ(numbers_in(dir()), c.young);
        EXPECT_EQ(numbers_in(dir() + "/bak"), c.in_bak);
        if (c.mess_max_after)
            EXPECT_EQ(read_file(dir() + "/mess.max"), c.mess_max_after);
        else
            EXPECT_FALSE(path_exists(dir() + "/mess.max"));
        EXPECT_EQ(next_number(), c.next);
    }
}

TEST_F(SpoolTest, scan_takes_the_leading_number_of_a_name_and_skips_the_rest) {
    std::filesystem::create_directories(dir() + "/bak");
    for (const char* name : {"7abc", "7", "xyz", "12.tmp", "0", "99999999999", "2147483647"})
        write_file(dir() + "/" + name, "not read by the scan");
    // Only regular files are articles: a FIFO, a link and a directory with
    // numbers for names are not counted, but their numbers stay used (a post
    // could not create its file there). No FIFO is ever opened (not even
    // one in the place of mess.max); a regression would wait forever for a
    // writer, so the alarm ends the test program after 20 seconds.
    alarm(20);
    ASSERT_EQ(mkfifo((dir() + "/9").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir() + "/mess.max").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir() + "/7").c_str(), (dir() + "/30").c_str()), 0);
    std::filesystem::create_directories(dir() + "/31");
    scan();
    EXPECT_EQ(group_table[0].low, 7);
    EXPECT_EQ(group_table[0].high, 31);
    EXPECT_EQ(group_table[0].count, 2);  // "7" and "7abc" are one article

    // Removing what is not a regular file leaves it, and the numbers, alone.
    {
        std::lock_guard guard(store_lock);
        delete_article_file_locked(0, 9);
    }
    EXPECT_TRUE(path_exists(file(9)));
    EXPECT_EQ(group_table[0].count, 2);
    EXPECT_EQ(cache_get(0, 9), nullptr);
    // Article 12 has no file of its own name: removing it takes it out of
    // the count, and mess.max (a FIFO here) cannot be written.
    remove_article(0, 12);
    EXPECT_EQ(group_table[0].count, 1);
    alarm(0);

    struct {
        const char* name;
        int number;
    } cases[] = {{"123", 123},      {"7abc", 7},       {"abc", 0},
                 {"mess.max", 0},   {"", 0},           {"2147483646", 2147483646},
                 {"2147483647", 0}, {"99999999999", 0}};
    for (const auto& c : cases) EXPECT_EQ(leading_article_number(c.name), c.number) << c.name;
}

TEST_F(SpoolTest, deleting_articles_moves_low_and_records_high) {
    make_bak();
    for (int n : {1, 4, 5, 6}) put_article(n);
    scan();  // low 1, high 6, count 4

    std::lock_guard guard(store_lock);
    delete_article_file_locked(0, 6);  // the highest: its number goes to mess.max
    EXPECT_EQ(read_file(dir() + "/mess.max"), "6");
    EXPECT_EQ(group_table[0].high, 6);
    EXPECT_EQ(group_table[0].count, 3);
    EXPECT_TRUE(path_exists(bak(6)));

    delete_article_file_locked(0, 1);  // low, with 2 and 3 gone: low moves to 4
    EXPECT_EQ(group_table[0].low, 4);
    EXPECT_EQ(group_table[0].count, 2);

    delete_article_file_locked(0, 5);  // neither low nor high
    EXPECT_EQ(group_table[0].low, 4);
    delete_article_file_locked(0, 5);  // already gone: nothing changes
    EXPECT_EQ(group_table[0].count, 1);

    delete_article_file_locked(0, 4);  // the last one: the group is empty above high
    EXPECT_EQ(group_table[0].low, 7);
    EXPECT_EQ(group_table[0].count, 0);
    EXPECT_EQ(next_number(), 7);

    // A rescan continues above the removed numbers.
    scan();
    EXPECT_EQ(next_number(), 7);
}

TEST_F(SpoolTest, deleting_a_read_only_article_changes_nothing) {
    put_article(1);
    put_article(2);
    scan();
    std::string path = file(2);
    // Without write bits the file is read-only, also for a server run as root.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    {
        std::lock_guard guard(store_lock);
        delete_article_file_locked(0, 2);
    }
    EXPECT_TRUE(path_exists(path));
    EXPECT_EQ(group_table[0].count, 2);
    EXPECT_EQ(group_table[0].high, 2);
    EXPECT_FALSE(path_exists(dir() + "/mess.max"));
}

TEST_F(SpoolTest, message_ids_resolve_to_groups_within_their_range) {
    char buf[80];
    EXPECT_STREQ(format_message_id(buf, sizeof buf, 0, 163), "<0001000000A3@news.example>");
    EXPECT_STREQ(format_message_id(buf, sizeof buf, 1, 0x7FFFFFFF), "<00AB7FFFFFFF@news.example>");

    group_table[0].low = 100;
    group_table[0].high = 200;
    group_table[1].low = 1;
    group_table[1].high = 5;
    struct {
        const char* text;
        int group, number;
    } cases[] = {
        {"<0001000000A3@news.example>", 0, 163},
        {"<0001000000a3@any.other.host>", 0, 163},
        {"<00AB00000005@h>", 1, 5},
        {"<0001000000A3>", -1, 0},
        {"<0001000000A3@>", 0, 163},  // the host part is read, not compared
        {"<0001000000A3@", -1, 0},
        {"<0001000000A3@ ", -1, 0},
        {"0001000000A3@h>", -1, 0},
        {"<000100000063@h>", -1, 0},  // 99: below low
        {"<0001000000C9@h>", -1, 0},  // 201: above high
        {"<000200000064@h>", -1, 0},  // no group has id 2
        {"", -1, 0},
    };
    for (const auto& c : cases) {
        int group = 7, number = 0;
        parse_message_id(c.text, &group, &number);
        EXPECT_EQ(group, c.group) << c.text;
        if (c.group >= 0) {
            EXPECT_EQ(number, c.number) << c.text;
        }
    }
}

TEST_F(SpoolTest, groups_are_found_ignoring_case) {
    EXPECT_EQ(find_group("test.group"), 0);
    EXPECT_EQ(find_group("TEST.Group"), 0);
    EXPECT_EQ(find_group("other.group"), 1);
    EXPECT_EQ(find_group("test.grou"), -1);
    EXPECT_EQ(find_group("test.groups"), -1);
    EXPECT_EQ(find_group(""), -1);
}

TEST_F(SpoolTest, paths_that_do_not_fit_are_refused_not_cut) {
    char small[16];
    EXPECT_FALSE(article_path(small, sizeof small, 0, 1));
    EXPECT_STREQ(small, "");
    char big[PATH_MAX];
    ASSERT_TRUE(article_path(big, sizeof big, 0, 42));
    EXPECT_EQ(std::string(big), file(42));
    ASSERT_TRUE(bak_path(big, sizeof big, 0, 42));
    EXPECT_EQ(std::string(big), bak(42));
}

// Article paths and Message-IDs are built by hand: each gives the text its
// format would, and the same refusal (path) or cut (Message-ID) when the
// buffer is short.
TEST_F(SpoolTest, hand_built_paths_and_message_ids_match_their_formats) {
    for (int number : {0, 7, 42, 2147483647, -1, INT_MIN}) {
        char want[PATH_MAX], got[PATH_MAX];
        const int length =
            snprintf(want, sizeof want, "%s/%s/%d", settings.root, group_table[0].name, number);
        ASSERT_TRUE(article_path(got, sizeof got, 0, number));
        EXPECT_STREQ(got, want);
        EXPECT_TRUE(article_path(got, static_cast<size_t>(length) + 1, 0, number));  // exactly fits
        EXPECT_FALSE(article_path(got, static_cast<size_t>(length), 0, number));
        EXPECT_STREQ(got, "");
    }
    const std::string long_host(45, 'h');
    for (unsigned id : {0u, 0xABu, 0xFFFFu, 0x12345u})
        for (unsigned number : {0u, 0xA3u, 0x7FFFFFFFu, 0xFFFFFFFFu})
            for (const char* host : {"", "news.example", long_host.c_str()})
                for (size_t size : {size_t{1}, size_t{6}, size_t{20}, MESSAGE_ID_SIZE}) {
                    char want[MESSAGE_ID_SIZE], got[MESSAGE_ID_SIZE];
                    snprintf(want, size, "<%04X%08X@%.40s>", id, number, host);
                    EXPECT_STREQ(message_id_text(got, size, id, number, host), want)
                        << id << " " << number << " " << host << " " << size;
                }
}

TEST_F(SpoolTest, article_time_reports_presence_within_the_range) {
    put_article(2, 5 * DAY);
    put_article(3);
    scan();
    EXPECT_EQ(article_time(0, 2), static_cast<int32_t>(now - 5 * DAY));
    EXPECT_EQ(article_time(0, 1), 0);  // below low
    EXPECT_EQ(article_time(0, 4), 0);  // above high
    cache_get(0, 3).reset();
    std::filesystem::remove(file(3));  // the cached head still answers
    EXPECT_EQ(article_time(0, 3), static_cast<int32_t>(now));
}
