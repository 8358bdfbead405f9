// Many clients connecting in the same instant are all accepted and greeted:
// the listen queue holds the burst while the accept loop hands each
// connection to its session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

TEST(ConnectBurst, sixty_four_clients_connecting_at_once_are_all_greeted) {
    ZovoServer server;
    server.write_settings("local.test 1 0\n");
    ASSERT_TRUE(server.start()) << server.console();

    constexpr int CLIENTS = 64;
    std::vector<std::unique_ptr<NntpClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(std::make_unique<NntpClient>());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::string> greetings(CLIENTS);
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENTS; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go) std::this_thread::yield();
            if (clients[i]->connect(server.port())) greetings[i] = clients[i]->read_line(5000);
        });
    }
    while (ready < CLIENTS) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();

    int greeted = 0;
    for (const std::string& g : greetings) greeted += g.rfind("200 ", 0) == 0;
    EXPECT_EQ(greeted, CLIENTS);
    // Every one of them is a working session.
    for (auto& c : clients) EXPECT_EQ(c->command("GROUP local.test"), "211 0 0 0 local.test\r\n");
}

}  // namespace
