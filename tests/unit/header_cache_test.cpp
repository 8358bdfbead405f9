// The header cache: list placement and eviction, reserves, locking, missing
// and untrusted article files, deferred removal and restarts.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "connection/session.h"
#include "store/article_io.h"
#include "tests/unit/store_fixture.h"

namespace {

using Numbers = std::vector<int>;

class HeaderCacheTest : public StoreTest {
protected:
    // Articles 1..40 in group 0, and mess.max 45, so 41..45 are in the
    // group's range but have no file.
    void SetUp() override {
        StoreTest::SetUp();
        for (int n = 1; n <= 40; ++n) put_article(n);
        write_file(dir() + "/mess.max", "45");
        scan();
        ASSERT_EQ(group_table[0].low, 1);
        ASSERT_EQ(group_table[0].high, 45);
    }

    // Runs a sequence of operations on group 0, words separated by blanks:
    // "N" gets and releases article N, "+N" gets and holds it, "-N" releases
    // one hold; "A-B" applies the word to every number from A to B.
    void run(const std::string& ops) {
        std::istringstream in(ops);
        std::string word;
        while (in >> word) {
            char op = (word[0] == '+' || word[0] == '-') ? word[0] : ' ';
            std::string rest = op == ' ' ? word : word.substr(1);
            int from = std::stoi(rest), to = from;
            if (size_t dash = rest.find('-'); dash != std::string::npos)
                to = std::stoi(rest.substr(dash + 1));
            for (int n = from; n <= to; ++n) {
                if (op == '-') {
                    ASSERT_FALSE(held[n].empty()) << "release of " << n << " not held";
                    cache_unpin(held[n].back());
                    held[n].pop_back();
                    continue;
                }
                HeldEntry e = cache_get(0, n);
                if (op == '+') {
                    ASSERT_TRUE(e) << "get " << n;
                    held[n].push_back(e.release());
                }
            }
        }
    }

    void TearDown() override {
        for (auto& [n, list] : held)
            for (CacheEntry* e : list) cache_unpin(e);
        StoreTest::TearDown();
    }

    std::map<int, std::vector<CacheEntry*>> held;
};

// Room for cache_get_whole: a buffer of the size asked for, and the text
// sizes it was asked for; none for a text longer than limit.
struct WholeRoom {
    std::vector<char> buffer;
    std::vector<long> asked;
    long limit = 1 << 20;
    WholeFileRoom whole{give, this};

    static char* give(void* owner, long text_bytes) {
        auto* room = static_cast<WholeRoom*>(owner);
        room->asked.push_back(text_bytes);
        if (text_bytes > room->limit) return nullptr;
        room->buffer.assign(static_cast<size_t>(ARTICLE_HEAD_SIZE + text_bytes + 1), '\0');
        return room->buffer.data();
    }
};

Numbers join(std::initializer_list<Numbers> parts) {
    Numbers out;
    for (const Numbers& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Numbers r(int a, int b) {
    Numbers out;
    for (int i = a; i <= b; ++i) out.push_back(i);
    return out;
}

}  // namespace

TEST(CacheSizeTest, shares_are_raised_to_ten_and_the_total_capped_at_what_16_bit_links_index) {
    struct Case {
        int first, second, shared, slots;
    } cases[] = {
        {10, 10, 10, 30},
        {1, 2, 3, 30},
        {-5, 0, 10, 30},
        {200, 200, 100, 500},
        {30000, 30000, 30000, 32766},
        {10, 10, 2147483647, 32767},
    };
    for (const Case& c : cases) {
        settings.cache_size[0] = c.first;
        settings.cache_size[1] = c.second;
        settings.cache_size[2] = c.shared;
        ASSERT_TRUE(cache_allocate());
        cache_reset();
        EXPECT_EQ(cache_slots(), c.slots) << c.first << " " << c.second << " " << c.shared;
        cache_free();
    }
}

// Expected contents of both lists, oldest first, after a sequence of
// operations on a 10 10 10 cache (30 entries; the first list is the victim
// once it holds 20).
TEST_F(HeaderCacheTest, lists_after_operation_sequences) {
    struct Case {
        const char* name;
        const char* ops;
        Numbers first, second;
    } cases[] = {
        {"new entries go to the first list", "1 2 3", {1, 2, 3}, {}},
        {"a second lookup moves to the second list", "1 2 3 2", {1, 3}, {2}},
        {"a full cache evicts the oldest of a full first list", "1-30 31", r(2, 31), {}},
        {"a pinned oldest entry is skipped", "+1 2-30 31 -1", join({{1}, r(3, 31)}), {}},
        {"a looked-up entry becomes newest of its list on release", "1 2 +1 3 3 -1", {2}, {3, 1}},
        // Second list 1..15, first 16..30: new entries take from the second
        // list until it is down to its reserve of 10, then from the first.
        {"the second list never shrinks below its reserve", "1-15 1-15 16-36", r(17, 36), r(6, 15)},
        {"a missing article's entry moves like any other", "41 42 41", {42}, {41}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache_reset();
        held.clear();
        run(c.ops);
        EXPECT_EQ(cache_list_numbers(1), c.first);
        EXPECT_EQ(cache_list_numbers(2), c.second);
        EXPECT_EQ(first_count, static_cast<int>(c.first.size()));
        EXPECT_EQ(second_count, static_cast<int>(c.second.size()));
        for (auto& [n, list] : held)
            for (CacheEntry* e : list) cache_unpin(e);
        held.clear();
        EXPECT_EQ(cache_pins, 0);
    }
}

TEST_F(HeaderCacheTest, lookups_count_hits_and_disk_reads_and_trace_them) {
    settings.show_debug = 1;
    testing::internal::CaptureStdout();
    HeldEntry e = cache_get(0, 7);  // read from disk
    ASSERT_TRUE(e);
    EXPECT_EQ(e->number, 7);
    EXPECT_EQ(std::string(e->header.text + e->header.subject_offset, 9), "article 7");
    EXPECT_EQ(e->header.stored_time, static_cast<int32_t>(now));
    e.reset();
    cache_get(0, 7).reset();               // from the cache
    EXPECT_EQ(cache_get(0, 43), nullptr);  // no file: remembered silently
    EXPECT_EQ(cache_get(0, 43), nullptr);  // answered from the cache
    std::string out = testing::internal::GetCapturedStdout();
    settings.show_debug = 0;

    EXPECT_EQ(cache_hits, 2);
    EXPECT_EQ(cache_fails, 1);
    EXPECT_EQ(cache_pins, 0);
    std::regex expected(
        "\\[\\.\\.\\.: *[0-9]+\\] cache-fail 0 7 \\[ 1st=0,2st=0,hit=0,fail=1,lock=0\\]\n"
        "\\[\\.\\.\\.: *[0-9]+\\] cache-hit 0 7 \\[ 1st=0,2st=1,hit=0,fail=1,lock=1\\]\n"
        "\\[\\.\\.\\.: *[0-9]+\\] cache-hit 0 43 \\[ 1st=0,2st=2,hit=1,fail=1,lock=0\\]\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(HeaderCacheTest, first_and_last_and_neighbours_skip_missing_articles) {
    // Group 1 holds 2, 3 and 5; 4 is missing.
    for (int n : {2, 3, 5}) put_article(n, 0, 1);
    scan();
    auto number_of = [](HeldEntry e) { return e ? e->number : -1; };
    EXPECT_EQ(number_of(cache_get(1, 0)), 2);
    EXPECT_EQ(number_of(cache_get(1, -1)), 5);
    EXPECT_EQ(number_of(cache_next(1, 0)), 3);
    EXPECT_EQ(number_of(cache_next(1, 3)), 5);
    EXPECT_EQ(number_of(cache_prev(1, 5)), 3);
    EXPECT_EQ(number_of(cache_prev(1, -1)), 3);
    EXPECT_EQ(number_of(cache_next(1, 5)), -1);
    EXPECT_EQ(number_of(cache_prev(1, 2)), -1);
    EXPECT_EQ(number_of(cache_prev(1, 0)), -1);
    EXPECT_EQ(number_of(cache_get(1, -7)), -1);
    EXPECT_EQ(number_of(cache_get(2, 1)), -1);  // no such group

    // A range holding no file, and an empty group.
    remove_article(1, 2);
    remove_article(1, 3);
    remove_article(1, 5);
    EXPECT_EQ(group_table[1].count, 0);
    EXPECT_EQ(number_of(cache_get(1, 0)), -1);
    EXPECT_EQ(number_of(cache_next(1, 0)), -1);
    EXPECT_EQ(cache_pins, 0);
}

// One stray file numbered near the top of the range, or a removal of the
// lowest article before a long gap: every walk steps over the gap at once
// instead of trying two billion numbers. A regression would take hours, so
// the alarm ends the test program after 20 seconds instead.
TEST_F(HeaderCacheTest, walks_step_over_number_gaps_of_any_width) {
    alarm(20);
    constexpr int HUGE_NUMBER = 2000000000;
    for (int n : {2, 3, HUGE_NUMBER}) put_article(n, 0, 1);
    scan();
    ASSERT_EQ(group_table[1].high, HUGE_NUMBER);
    auto number_of = [](HeldEntry e) { return e ? e->number : -1; };
    EXPECT_EQ(number_of(cache_get(1, -1)), HUGE_NUMBER);
    EXPECT_EQ(number_of(cache_next(1, 3)), HUGE_NUMBER);
    EXPECT_EQ(number_of(cache_prev(1, HUGE_NUMBER)), 3);
    EXPECT_EQ(number_of(cache_get_next_present(1, 4, 1)), HUGE_NUMBER);
    EXPECT_EQ(number_of(cache_get_next_present(1, HUGE_NUMBER - 1, -1)), 3);

    // Removing low moves it over the gap to the next present article.
    remove_article(1, 2);
    EXPECT_EQ(group_table[1].low, 3);
    remove_article(1, 3);
    EXPECT_EQ(group_table[1].low, HUGE_NUMBER);
    EXPECT_EQ(number_of(cache_get(1, 0)), HUGE_NUMBER);

    // The file at the top goes by hand (and its cached head with a
    // restart): the walks find nothing, at once, and its removal empties
    // the group above high.
    std::filesystem::remove(file(HUGE_NUMBER, 1));
    cache_reset();
    EXPECT_EQ(number_of(cache_get(1, 0)), -1);
    EXPECT_EQ(number_of(cache_get(1, -1)), -1);
    remove_article(1, HUGE_NUMBER);
    EXPECT_EQ(group_table[1].count, 0);
    EXPECT_EQ(group_table[1].low, HUGE_NUMBER + 1);
    EXPECT_EQ(read_file(dir(1) + "/mess.max"), std::to_string(HUGE_NUMBER));
    alarm(0);
}

TEST_F(HeaderCacheTest, an_article_being_posted_is_absent_until_released_then_served_from_memory) {
    int number = 0;
    HeldEntry e = allocate_article(0, &number);
    ASSERT_TRUE(e);
    EXPECT_EQ(number, 46);
    EXPECT_EQ(cache_get(0, number), nullptr);
    EXPECT_EQ(article_time(0, number), NEVER_EXPIRES);

    e->header.lines = 1;
    e->header.stored_time = 12345;
    e->flags &= ~WRITING;
    const CacheEntry* posted = e.get();
    e.reset();
    int fails = cache_fails;
    HeldEntry again = cache_get(0, number);  // no file was written: must come from memory
    ASSERT_EQ(again.get(), posted);
    EXPECT_EQ(cache_fails, fails);
    EXPECT_EQ(article_time(0, number), 12345);
}

// A cancel that names the number being posted runs while the post fills the
// entry's record without the lock: the cancel may look at nothing of that
// entry but its WRITING flag (ThreadSanitizer reports any other read). Its
// removal waits for the post's release; the article is then gone.
TEST_F(HeaderCacheTest, a_cancel_of_the_number_being_posted_waits_for_the_post) {
    std::atomic<bool> stop{false};
    std::atomic<int> cancels{0};
    std::thread canceller([&] {
        while (!stop) {
            remove_article(0, group_table[0].high);
            ++cancels;
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int posts = 0;
    // Posting goes on until the canceller has run too: a quick machine may
    // finish the posts before the canceller's thread was ever scheduled.
    while (std::chrono::steady_clock::now() < until && (posts < 20000 || cancels.load() == 0)) {
        int number = 0;
        HeldEntry e = allocate_article(0, &number);
        ASSERT_TRUE(e);
        // What the post writes into the record while it holds the entry.
        e->header.lines = 2;
        e->header.bytes = 100;
        e->header.text_end = 100;
        e->header.stored_time = static_cast<int32_t>(now);
        {
            std::lock_guard guard(store_lock);
            e->flags &= ~WRITING;
        }
        e.reset();
        ++posts;
    }
    stop = true;
    canceller.join();
    EXPECT_GT(cancels.load(), 0);
    EXPECT_EQ(cache_pins, 0);
    // Every number from 46 on was either cancelled (its entry now a missing
    // article) or is served from memory; none is left half-removed.
    for (int n = 46; n < 46 + posts; ++n) {
        CacheEntry* e = looked_up(0, n);
        if (e == nullptr) continue;
        EXPECT_EQ(e->flags & (WRITING | REMOVE), 0u) << n;
    }
}

TEST_F(HeaderCacheTest, removal_of_a_held_article_waits_for_the_last_release) {
    make_bak();
    HeldEntry reader = cache_get(0, 3);
    HeldEntry second_reader = cache_get(0, 3);
    ASSERT_TRUE(reader);
    remove_article(0, 3);
    EXPECT_TRUE(path_exists(file(3)));
    EXPECT_EQ(cache_get(0, 3), nullptr);
    EXPECT_EQ(group_table[0].count, 40);

    reader.reset();
    EXPECT_TRUE(path_exists(file(3)));
    second_reader.reset();
    EXPECT_FALSE(path_exists(file(3)));
    EXPECT_TRUE(path_exists(bak(3)));
    EXPECT_EQ(group_table[0].count, 39);
    EXPECT_EQ(cache_get(0, 3), nullptr);

    // Not in the cache: removed at once.
    remove_article(0, 5);
    EXPECT_TRUE(path_exists(bak(5)));
    EXPECT_EQ(group_table[0].count, 38);

    // Removing the held low: the release moves low on and drops the entry,
    // which is now outside the range.
    HeldEntry low = cache_get(0, 1);
    remove_article(0, 1);
    EXPECT_EQ(group_table[0].low, 1);
    low.reset();
    EXPECT_EQ(group_table[0].low, 2);
    EXPECT_EQ(looked_up(0, 1), nullptr);
    EXPECT_EQ(cache_pins, 0);
}

// A session that ends mid-transfer unwinds its handler's frames: the entry
// and the article file held there are given back on the way, so a removal
// of the article waiting for them goes through.
TEST_F(HeaderCacheTest, what_a_frame_holds_is_given_back_when_the_session_unwinds) {
    make_bak();
    auto open_files = [] {
        auto fds = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(begin(fds), end(fds));
    };
    const auto files_before = open_files();
    const auto handler = [this] {
        HeldEntry entry = cache_get(0, 3);
        ASSERT_TRUE(entry);
        ArticleReader reader;
        ASSERT_TRUE(reader.open(0, 3));
        ArticleWriter writer;
        ASSERT_TRUE(writer.open(0, 46));
        remove_article(0, 3);
        EXPECT_TRUE(path_exists(file(3)));
        throw SessionEnd{};
    };
    EXPECT_THROW(handler(), SessionEnd);
    EXPECT_EQ(cache_pins, 0);
    EXPECT_EQ(open_files(), files_before);
    EXPECT_FALSE(path_exists(file(3)));
    EXPECT_TRUE(path_exists(bak(3)));
}

TEST_F(HeaderCacheTest, flush_deletes_articles_whose_removal_is_still_pending) {
    CacheEntry* reader = cache_get(0, 9).release();
    remove_article(0, 9);
    EXPECT_TRUE(path_exists(file(9)));
    cache_flush_removals();
    EXPECT_FALSE(path_exists(file(9)));
    EXPECT_EQ(group_table[0].count, 39);
    (void)reader;  // the cache is rebuilt after a flush; the entry is not given back
}

// A full cache whose every candidate is pinned fails the request instead of
// ending the server; the newest entry is never a victim.
TEST_F(HeaderCacheTest, all_pinned_cache_fails_the_request_and_uses_no_number) {
    run("+1-29 30");
    testing::internal::CaptureStdout();
    EXPECT_EQ(cache_get(0, 31), nullptr);
    int number = -1;
    EXPECT_EQ(allocate_article(0, &number), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("raise cache_size"), std::string::npos) << out;
    EXPECT_EQ(number, -1);
    EXPECT_EQ(group_table[0].high, 45);
    EXPECT_EQ(group_table[0].count, 40);
    EXPECT_EQ(cache_list_numbers(1), r(1, 30));

    run("-1");
    EXPECT_EQ(next_number(), 46);
}

TEST_F(HeaderCacheTest, evicting_a_pinned_entry_ends_the_process) {
    HeldEntry e = cache_get(0, 1);
    ASSERT_TRUE(e);
    EXPECT_EXIT(
        {
            std::lock_guard guard(store_lock);
            cache_evict_locked(e.get());
        },
        [](int status) { return WIFEXITED(status); }, "");
}

// In a debug build a broken lock contract stops the process: a _locked
// function called without store_lock, a lookup (which lets go of the lock to
// read the file) called with it. A release build runs them unchecked.
TEST_F(HeaderCacheTest, the_lock_contracts_are_checked_in_debug_builds) {
    EXPECT_DEBUG_DEATH(cache_lookup_locked(0, 1), "store_lock is not held");
    EXPECT_DEBUG_DEATH(delete_article_file_locked(0, 1), "store_lock is not held");
    EXPECT_DEBUG_DEATH(
        {
            std::lock_guard guard(store_lock);
            cache_get(0, 1).reset();
        },
        "store_lock is held");
}

TEST_F(HeaderCacheTest, releases_of_entries_from_before_a_restart_change_nothing) {
    CacheEntry* old_block_entry = cache_get(0, 1).release();
    ASSERT_NE(old_block_entry, nullptr);
    // A restart: new settings generation, new blocks. The old block is freed,
    // so a release that read it would be caught by the address sanitizer.
    ++settings_generation;
    cache_free();
    ASSERT_TRUE(cache_allocate());
    cache_reset();
    cache_pins = 0;
    CacheEntry* current = cache_get(0, 2).release();
    ASSERT_NE(current, nullptr);
    cache_unpin(old_block_entry);
    EXPECT_EQ(cache_pins, 1);
    EXPECT_EQ(current->pins, 1);

    // An entry of the current block from an older generation.
    ++settings_generation;
    cache_unpin(current);
    EXPECT_EQ(cache_pins, 1);
    EXPECT_EQ(current->pins, 1);

    // A second release of one lock gives back nothing more.
    CacheEntry* fresh = cache_get(0, 3).release();
    cache_unpin(fresh);
    cache_unpin(fresh);
    EXPECT_EQ(fresh->pins, 0);
    EXPECT_EQ(cache_pins, 1);
}

// Article files are untrusted: a head whose numbers do not hold together, or
// whose text in the record is damaged, is treated like a file without the
// magic, read (and counted) on every lookup and never cached.
TEST_F(HeaderCacheTest, files_whose_head_does_not_hold_together_are_not_articles) {
    std::string short_text = article_text("<x@y>", "Subject: s\r\nFrom: f\r\n", "b\r\n");
    std::string long_text =
        article_text("<x@y>", "Subject: s\r\nFrom: f\r\n", std::string(3000, 'x') + "\r\n");
    auto put16 = [](std::string& s, size_t at, int v) {
        s[at] = static_cast<char>(v & 0xFF);
        s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::string& s, size_t at, int32_t v) {
        put16(s, at, v & 0xFFFF);
        put16(s, at + 2, (static_cast<uint32_t>(v) >> 16) & 0xFFFF);
    };
    const int short_bytes = static_cast<int>(short_text.size());
    const int body = static_cast<int>(short_text.find("\r\n\r\n") + 4);
    // Overwrites the first occurrence of from in the text with as many bytes.
    auto overwrite = [](std::string& f, const std::string& from, const std::string& to) {
        size_t at = f.find(from, 40);
        ASSERT_NE(at, std::string::npos) << from;
        ASSERT_EQ(from.size(), to.size());
        f.replace(at, to.size(), to);
    };
    struct Case {
        const char* name;
        bool long_article;
        std::function<void(std::string&)> patch;
    } cases[] = {
        {"magic", false, [](std::string& f) { f[0] = 'Q'; }},
        {"file one byte short", false, [](std::string& f) { f.pop_back(); }},
        {"file one byte long", false, [](std::string& f) { f.push_back('x'); }},
        {"head only", false, [](std::string& f) { f.resize(40); }},
        {"fewer than 40 bytes", false, [](std::string& f) { f.resize(20); }},
        {"bytes beyond the file", true,
         [&](std::string& f) { put32(f, 32, static_cast<int32_t>(f.size())); }},
        {"bytes negative", false, [&](std::string& f) { put32(f, 32, -1); }},
        {"msgid_offset", false, [&](std::string& f) { put16(f, 12, 13); }},
        {"body_offset past the text", false, [&](std::string& f) { put16(f, 22, short_bytes + 1); }},
        {"body_offset past the text area", true, [&](std::string& f) { put16(f, 22, 2100); }},
        {"body_offset negative", false, [&](std::string& f) { put16(f, 22, -40); }},
        {"text_end short of the text", false, [&](std::string& f) { put16(f, 24, short_bytes - 1); }},
        {"text_end -1 for a text that fits", false, [&](std::string& f) { put16(f, 24, -1); }},
        {"text_end for a text that does not fit", true, [&](std::string& f) { put16(f, 24, 2048); }},
        {"subject_offset at the body", false, [&](std::string& f) { put16(f, 16, body); }},
        {"from_offset below -1", false, [&](std::string& f) { put16(f, 18, -2); }},
        {"references_offset past the text area", true, [&](std::string& f) { put16(f, 14, 30000); }},
        {"ref_cont_lines negative", false, [&](std::string& f) { put16(f, 10, -1); }},
        {"lines 0", false, [&](std::string& f) { put32(f, 28, 0); }},
        {"lines beyond the body", false, [&](std::string& f) { put32(f, 28, 1000); }},
        // Damaged text under a head that holds together: no reply built from
        // the record may lose its end mark or its line structure.
        {"end of the header part overwritten", false,
         [&](std::string& f) { f.replace(40 + body - 4, 4, "XXXX"); }},
        {"end of a long article's header part overwritten", true,
         [&](std::string& f) { f.replace(f.find("\r\n\r\n"), 4, "\0\0\0\0"); }},
        {"NUL in a header", false,
         [&](std::string& f) { overwrite(f, "From: f", std::string("Fr\0m: f", 7)); }},
        {"lone CR in a header", false, [&](std::string& f) { overwrite(f, "From: f", "Fr\rm: f"); }},
        {"lone LF in a header", false, [&](std::string& f) { overwrite(f, "From: f", "Fr\nm: f"); }},
        {"a header line that is a dot alone", false,
         [&](std::string& f) { overwrite(f, "Subject: s\r\n", "S: s\r\n.\r\nX\r\n"); }},
        {"an empty line inside the header part", false,
         [&](std::string& f) { overwrite(f, "Subject: s\r\n", "Subject:\r\n\r\n"); }},
        {"a body line that is a dot alone", false,
         [&](std::string& f) { overwrite(f, "\r\nb\r\n", "\r\n.\r\n"); }},
        {"a body without its last line end", false,
         [&](std::string& f) { f.replace(f.size() - 2, 2, "xx"); }},
        {"NUL in the body part of a long article's record", true,
         [&](std::string& f) { f[40 + body + 10] = '\0'; }},
    };
    int number = 41;  // in range, no file yet
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = article_file_bytes(c.long_article ? long_text : short_text);
        c.patch(bytes);
        write_file(file(number), bytes);
        int fails = cache_fails;
        EXPECT_EQ(cache_get(0, number), nullptr);
        // Nor when the lookup reads the whole file.
        WholeRoom room;
        EXPECT_EQ(cache_get_whole(0, number, &room.whole), nullptr);
        EXPECT_EQ(room.whole.bytes, nullptr);
        EXPECT_EQ(cache_fails, fails + 2);
        EXPECT_EQ(looked_up(0, number), nullptr);
    }

    // The unpatched files are articles.
    for (const std::string* text : {&short_text, &long_text}) {
        write_file(file(number), article_file_bytes(*text));
        HeldEntry e = cache_get(0, number);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->header.bytes, static_cast<int32_t>(text->size()));
        EXPECT_EQ(e->header.text_end, text->size() <= 2048 ? static_cast<int16_t>(text->size()) : -1);
        EXPECT_EQ(std::string(e->header.text, 12), "Message-ID: ");
        e.reset();
        ++number;
    }
}

// Overview lines are kept only through a held entry of the current build
// whose article stays: a second keep changes nothing, a removal (at once, or
// flagged while held) drops the line, and a number that comes back starts
// without one. A copy stops at the first number without a line and before a
// line that does not fit.
TEST_F(HeaderCacheTest, overview_lines_are_kept_only_for_present_articles_of_this_build) {
    for (int n = 1; n <= 4; ++n) put_article(n);
    scan();
    struct Copied {
        std::string bytes;
        int32_t next;
        bool unknown;
        bool operator==(const Copied&) const = default;
    };
    auto copy = [](int32_t from, int32_t to, size_t size = 64) {
        char buffer[64];
        OverviewCopy c = cache_copy_overview(0, from, to, buffer, size);
        return Copied{std::string(buffer, c.length), c.next, c.unknown};
    };
    auto keep = [](const HeldEntry& e, const std::string& text) {
        cache_keep_overview(e.get(), text.data(), text.size());
    };
    EXPECT_EQ(copy(1, 4), (Copied{"", 1, true}));
    {
        HeldEntry one = cache_get(0, 1);
        keep(one, "one\r\n");
        keep(one, "again\r\n");
        HeldEntry two = cache_get(0, 2);
        keep(two, "two\r\n");
    }
    EXPECT_EQ(copy(1, 4), (Copied{"1\tone\r\n2\ttwo\r\n", 3, true}));
    EXPECT_EQ(copy(0, 2), (Copied{"1\tone\r\n2\ttwo\r\n", 0, false}));
    EXPECT_EQ(copy(2, 2), (Copied{"2\ttwo\r\n", 0, false}));
    EXPECT_EQ(copy(1, 4, 20), (Copied{"1\tone\r\n", 2, false}));
    {
        HeldEntry three = cache_get(0, 3);
        keep(three, "three\r\n");
        remove_article(0, 3);  // flagged: goes when given back
        EXPECT_EQ(copy(3, 3), (Copied{"", 3, true}));
        keep(three, "three\r\n");
        EXPECT_EQ(copy(3, 3), (Copied{"", 3, true}));
        HeldEntry four = cache_get(0, 4);
        ++settings_generation;  // a head read before a restart
        keep(four, "four\r\n");
        --settings_generation;
    }
    EXPECT_EQ(copy(3, 4), (Copied{"", 4, true}));
    remove_article(0, 2);
    EXPECT_EQ(copy(1, 4), (Copied{"1\tone\r\n", 4, true}));
    present_add(0, 2);
    EXPECT_EQ(copy(1, 4), (Copied{"1\tone\r\n", 2, true}));
    HeldEntry loose = cache_get(0, 4);
    CacheEntry* given_back = loose.get();
    loose.reset();
    cache_keep_overview(given_back, "x\r\n", 3);  // no longer held
    EXPECT_EQ(copy(4, 4), (Copied{"", 4, true}));
}

// A lookup that misses with room reads a long article's file whole into it,
// once, and fills the entry from the same bytes; a hit, a short article or
// no room reads nothing there. (The damaged files above are refused on this
// path too.)
TEST_F(HeaderCacheTest, a_miss_with_room_reads_a_long_file_whole_and_a_hit_reads_nothing) {
    const std::string text = article_text(server_message_id(1, 41, host_name), "Subject: long\r\nFrom: f\r\n",
                                          std::string(3000, 'x') + "\r\nlast\r\n");
    const std::string bytes = article_file_bytes(text);
    write_file(file(41), bytes);
    write_file(file(42), bytes);

    WholeRoom room;
    HeldEntry e = cache_get_whole(0, 41, &room.whole);
    ASSERT_TRUE(e);
    EXPECT_EQ(room.asked, std::vector<long>{static_cast<long>(text.size())});
    ASSERT_EQ(room.whole.bytes, room.buffer.data());
    EXPECT_EQ(std::string(room.whole.bytes, bytes.size()), bytes);
    EXPECT_EQ(e->header.bytes, static_cast<int32_t>(text.size()));
    EXPECT_EQ(e->header.text_end, -1);
    EXPECT_EQ(std::string(e->header.text, TEXT_AREA_SIZE), text.substr(0, TEXT_AREA_SIZE));
    e.reset();
    EXPECT_EQ(cache_fails, 1);

    WholeRoom again;
    e = cache_get_whole(0, 41, &again.whole);  // a hit
    ASSERT_TRUE(e);
    e.reset();
    EXPECT_TRUE(again.asked.empty());
    EXPECT_EQ(again.whole.bytes, nullptr);
    EXPECT_EQ(cache_hits, 1);

    WholeRoom small;
    e = cache_get_whole(0, 7, &small.whole);  // short: the text is in the record
    ASSERT_TRUE(e);
    e.reset();
    EXPECT_TRUE(small.asked.empty());
    EXPECT_EQ(small.whole.bytes, nullptr);

    WholeRoom none;
    none.limit = 100;
    e = cache_get_whole(0, 42, &none.whole);  // no room: the head alone is read
    ASSERT_TRUE(e);
    EXPECT_EQ(none.whole.bytes, nullptr);
    EXPECT_EQ(e->header.bytes, static_cast<int32_t>(text.size()));
    e.reset();
    EXPECT_EQ(cache_fails, 3);
}
