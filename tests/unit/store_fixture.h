// A spool in a fresh temporary directory, the group table pointing at it and
// a small header cache (10 10 10: 30 entries), for the store's unit tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/state.h"
#include "store/header_cache.h"
#include "store/present_numbers.h"
#include "store/spool.h"
#include "tests/support/article_writer.h"

constexpr int32_t NEVER_EXPIRES = 2147483647;
constexpr time_t DAY = 86400;

class StoreTest : public ::testing::Test {
protected:
    std::string root;
    time_t now = std::time(nullptr);

    void SetUp() override {
        char pattern[] = "/tmp/zovo-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::snprintf(settings.root, sizeof settings.root, "%s", root.c_str());
        std::snprintf(host_name, sizeof host_name, "%s", "news.example");
        settings.show_debug = 0;
        settings.cache_size[0] = settings.cache_size[1] = settings.cache_size[2] = 10;
        group_count = 2;
        set_group(0, "test.group", 1, 30 * DAY);
        set_group(1, "other.group", 0xAB, 30 * DAY);
        ASSERT_TRUE(cache_allocate());
        cache_reset();
        cache_hits = cache_fails = cache_pins = 0;
    }

    void TearDown() override {
        cache_free();
        std::filesystem::remove_all(root);
    }

    void set_group(int g, const char* name, int id, int32_t age) {
        GroupEntry& e = group_table[g];
        e.group_id = id;
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.expire_age = age;
        e.low = 1;
        e.high = 0;
        e.count = 0;
        present_clear(g);
    }

    std::string dir(int g = 0) const { return root + "/" + group_table[g].name; }
    std::string file(int number, int g = 0) const { return dir(g) + "/" + std::to_string(number); }
    std::string bak(int number, int g = 0) const { return dir(g) + "/bak/" + std::to_string(number); }

    // An article file as a posting stores it, last written age seconds ago.
    void put_article(int number, time_t age = 0, int g = 0) {
        std::string text = article_text(server_message_id(group_table[g].group_id, number, host_name),
                                        "From: a@example\r\nSubject: article " + std::to_string(number) +
                                            "\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n",
                                        "body line\r\n");
        write_article(dir(g), number, text, now - age);
    }

    void make_bak(int g = 0) { std::filesystem::create_directories(dir(g) + "/bak"); }

    void scan() {
        std::lock_guard guard(store_lock);
        scan_groups_locked();
    }

    // Numbers of the files present in a directory, ascending.
    static std::vector<int> numbers_in(const std::string& path) {
        std::vector<int> out;
        if (!std::filesystem::exists(path)) return out;
        for (const auto& e : std::filesystem::directory_iterator(path)) {
            std::string name = e.path().filename().string();
            if (e.is_regular_file() && !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
                out.push_back(std::atoi(name.c_str()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int i = from; i <= to; ++i) out.push_back(i);
        return out;
    }

    // Allocates the next article number as a post does and returns it (-1
    // when allocation fails); the article itself is never written.
    int next_number(int g = 0) {
        int n = -1;
        HeldEntry e = allocate_article(g, &n);
        if (!e) return -1;
        e->flags &= ~WRITING;
        e->header.lines = -1;
        return n;
    }

    // The entry of (g, n) as the cache holds it, without pinning it.
    static CacheEntry* looked_up(int g, int n) {
        std::lock_guard guard(store_lock);
        return cache_lookup_locked(g, n);
    }
};
