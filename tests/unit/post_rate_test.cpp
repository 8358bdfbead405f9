// The posting-rate table on a clock the test sets: a burst of rate posts,
// then one per interval; addresses and users counted apart, a refusal
// counted for neither; an IPv6 /64 as one address; the bound on its keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address_key.h"
#include "base/post_rate.h"
#include "platform/net.h"

namespace {

AddressKey key_of(const char* text) {
    NetAddress a{};
    EXPECT_TRUE(net_parse_ip(text, &a)) << text;
    return address_key(ClientAddress::from_net(a));
}

const AddressKey A = key_of("192.0.2.1");
const AddressKey B = key_of("192.0.2.2");

// The answers of posts made at the given milliseconds.
std::vector<bool> posts(PostRateTable& table, const AddressKey& address, const char* user, int rate,
                        std::vector<long long> times) {
    std::vector<bool> out;
    for (long long t : times) out.push_back(table.take(address, user, rate, t));
    return out;
}

TEST(PostRate, a_burst_of_rate_posts_then_one_per_interval) {
    PostRateTable table(16);
    // Three a minute: three at once, the fourth refused; one interval (20 s)
    // later one more, and not two.
    EXPECT_EQ(posts(table, A, nullptr, 3, {0, 0, 0, 0, 19999, 20000, 20000}),
              (std::vector<bool>{true, true, true, false, false, true, false}));
    // A refused post is not counted: after a quiet minute from the last
    // counted post the whole burst is back.
    EXPECT_EQ(posts(table, A, nullptr, 3, {80000, 80000, 80000, 80000}),
              (std::vector<bool>{true, true, true, false}));
    // One a minute.
    EXPECT_EQ(posts(table, B, nullptr, 1, {0, 59999, 60000}), (std::vector<bool>{true, false, true}));
}

TEST(PostRate, address_and_user_are_counted_apart_and_both_must_allow) {
    PostRateTable table(16);
    // The user posts twice from A and once from B: the user is at its rate of
    // 3, A at 2, B at 1.
    EXPECT_EQ(posts(table, A, "carol", 3, {0, 0}), (std::vector<bool>{true, true}));
    EXPECT_TRUE(table.take(B, "carol", 3, 0));
    // Over the user's rate from either address.
    EXPECT_FALSE(table.take(B, "carol", 3, 0));
    // A refusal for the user counts nothing for the address: A has one post
    // left without the user, and B two.
    EXPECT_FALSE(table.take(A, "carol", 3, 0));
    EXPECT_EQ(posts(table, A, nullptr, 3, {0, 0}), (std::vector<bool>{true, false}));
    EXPECT_EQ(posts(table, B, "dave", 3, {0, 0, 0}), (std::vector<bool>{true, true, false}));
    // A user called like no address: names never meet address keys.
    EXPECT_TRUE(table.take(key_of("192.0.2.9"), "a", 3, 0));
}

TEST(PostRate, an_ipv6_client_counts_by_its_64) {
    PostRateTable table(16);
    EXPECT_TRUE(table.take(key_of("2001:db8:1:2::1"), nullptr, 2, 0));
    EXPECT_TRUE(table.take(key_of("2001:db8:1:2:ffff::9"), nullptr, 2, 0));
    EXPECT_FALSE(table.take(key_of("2001:db8:1:2::77"), nullptr, 2, 0));
    EXPECT_TRUE(table.take(key_of("2001:db8:1:3::1"), nullptr, 2, 0));
}

TEST(PostRate, the_table_keeps_at_most_its_bound_dropping_the_least_recently_used) {
    PostRateTable table(3);
    // Three addresses at their rate of 1.
    for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) EXPECT_TRUE(table.take(key_of(a), nullptr, 1, 0));
    // 10.0.0.1 is used again (refused), so 10.0.0.2 is now the oldest.
    EXPECT_FALSE(table.take(key_of("10.0.0.1"), nullptr, 1, 1));
    EXPECT_TRUE(table.take(key_of("10.0.0.4"), nullptr, 1, 2));
    EXPECT_EQ(table.size(), 3u);
    // The dropped key is forgotten and may post again; the kept ones may not.
    EXPECT_TRUE(table.take(key_of("10.0.0.2"), nullptr, 1, 3));
    EXPECT_FALSE(table.take(key_of("10.0.0.4"), nullptr, 1, 4));
    EXPECT_EQ(table.size(), 3u);
    // Many more keys than the bound leave it at the bound.
    for (int i = 0; i < 1000; ++i) {
        std::string a = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        table.take(key_of(a.c_str()), "u", 1000000, 5);
    }
    EXPECT_EQ(table.size(), 3u);
}

TEST(PostRate, the_highest_rate_and_none) {
    PostRateTable table(16);
    // A million a minute: an interval of 60 microseconds, a burst of a million.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(table.take(A, nullptr, 1000000, 0)) << i;
    // Rate 0 limits nothing and counts nothing.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.take(B, nullptr, 0, 0));
    EXPECT_EQ(table.size(), 1u);
}

}  // namespace
