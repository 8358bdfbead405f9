// The failed-login table, driven by its clock argument: free failures, the
// doubling step up to 30 s, turns spaced per address whatever the number of
// connections, refusal when the queue is full, an IPv6 /64 counted as one,
// forgetting after a quiet minute, and the bound on addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/login_failures.h"

namespace {

ClientAddress v4(uint32_t last) { return ClientAddress(htonl(0x0A000000u | last)); }

ClientAddress v6(const char* text) {
    NetAddress a;
    EXPECT_TRUE(net_parse_ip(text, &a));
    return ClientAddress::from_net(a);
}

class LoginFailures : public ::testing::Test {
protected:
    void SetUp() override { forget_login_failures(); }
    void TearDown() override { forget_login_failures(); }
};

// One connection failing again and again: the first three go at once, then
// each check waits the step of the failures so far.
TEST_F(LoginFailures, one_connection_waits_a_doubling_step_up_to_30_seconds) {
    const ClientAddress a = v4(1);
    long long now = 1000000;
    const long long expected[] = {0, 0, 0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (long long wait : expected) {
        const LoginTurn turn = login_turn(a, now);
        EXPECT_FALSE(turn.refused);
        EXPECT_EQ(turn.wait_ms, wait) << "after " << login_failures(a, now) << " failures";
        now += turn.wait_ms;
        login_checked(a, true, now);
    }
    EXPECT_EQ(login_turn(v4(2), now).wait_ms, 0) << "another address is not slowed";
}

// Many connections from one address at once: checks still running count
// as failures, so only the first three go at once; the others get turns a
// growing step apart, and none waits past 30 s: the rest wait 30 s and are
// refused unchecked. A check that ends without failing frees its place.
TEST_F(LoginFailures, concurrent_checks_from_one_address_take_turns_and_overflow_is_refused) {
    const ClientAddress a = v4(1);
    const long long now = 5000;
    long long waits[9];
    for (long long& w : waits) {
        const LoginTurn turn = login_turn(a, now);
        w = turn.refused ? -turn.wait_ms : turn.wait_ms;
    }
    const long long expected[] = {0, 0, 0, 1000, 3000, 7000, 15000, -30000, -30000};
    for (int i = 0; i < 9; i++) EXPECT_EQ(waits[i], expected[i]) << i;

    forget_login_failures();
    for (int i = 0; i < 3; i++) login_turn(a, now);
    EXPECT_EQ(login_turn(a, now).wait_ms, 1000);
    for (int i = 0; i < 4; i++) login_checked(a, false, now);  // logged in, or gone
    EXPECT_EQ(login_turn(a, now).wait_ms, 0);
    EXPECT_EQ(login_failures(a, now), 0);
}

TEST_F(LoginFailures, an_ipv6_64_counts_as_one_address) {
    for (int i = 0; i < 3; i++) login_failed(v6(("2001:db8:1:2::" + std::to_string(i + 1)).c_str()), 0);
    EXPECT_EQ(login_failures(v6("2001:db8:1:2:ffff::9"), 0), 3);
    EXPECT_EQ(login_turn(v6("2001:db8:1:2:abcd::1"), 0).wait_ms, 1000);
    EXPECT_EQ(login_failures(v6("2001:db8:1:3::1"), 0), 0);
}

TEST_F(LoginFailures, an_address_is_forgotten_after_a_minute_without_failures) {
    const ClientAddress a = v4(1);
    for (int i = 0; i < 3; i++) login_failed(a, i * 50000LL);  // each within a minute of the last
    EXPECT_EQ(login_failures(a, 100000 + 60000), 3);
    EXPECT_EQ(login_failures(a, 100000 + 60001), 0);
    EXPECT_EQ(login_turn(a, 100000 + 60001).wait_ms, 0);
}

TEST_F(LoginFailures, the_table_is_bounded_and_drops_the_least_recently_failed) {
    const ClientAddress first = v4(0);
    for (int f = 0; f < 3; f++) login_failed(first, 0);
    for (uint32_t i = 1; i <= static_cast<uint32_t>(MAX_LOGIN_ADDRESSES); i++) login_failed(v4(i), 1);
    EXPECT_EQ(login_failure_addresses(), MAX_LOGIN_ADDRESSES);
    EXPECT_EQ(login_failures(first, 2), 0) << "the oldest went first";
    EXPECT_EQ(login_failures(v4(MAX_LOGIN_ADDRESSES), 2), 1);
}

// Sessions of many threads failing at once: every failure counted, none lost.
TEST_F(LoginFailures, failures_from_many_threads_are_all_counted) {
    const ClientAddress a = v4(7);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                const LoginTurn turn = login_turn(a, 1000);
                if (turn.refused)
                    login_failed(a, 1000);
                else
                    login_checked(a, true, 1000);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(login_failures(a, 1000), 1600);
}

}  // namespace
