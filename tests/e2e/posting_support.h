// Small helpers shared by the posting and control-message tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace posting {

using news::HOST;
using news::msgid;
using news::post;
using news::simple_article;

constexpr int TEST_ID = 0x1;     // local.test, the first group
constexpr int CONTROL_ID = 0x9;  // control

// Settings of the test server: a fixed host name so Message-IDs are known.
inline std::string base_settings(const std::string& extra = "") {
    return "hostname:" + HOST + "\n" + extra + "local.test 1 0\ncontrol 9 0\n";
}

inline std::string article_path(const ZovoServer& server, const std::string& group, int number) {
    return server.group_dir(group) + "/" + std::to_string(number);
}

// Waits up to timeout_ms for path to exist (want true) or be gone (false).
inline bool wait_path(const std::string& path, bool want, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (path_exists(path) != want) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads a stored article and checks its head against the head the test
// support writer computes for the same text: every field, byte for byte.
inline void expect_consistent_head(const std::string& path, StoredHead* head) {
    ASSERT_TRUE(read_stored_article(path, head)) << path;
    std::string file = read_file(path);
    EXPECT_EQ(file, article_file_bytes(head->text, head->stored_time)) << path;
    EXPECT_EQ(head->magic, "quor");
}

}  // namespace posting
