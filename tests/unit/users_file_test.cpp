// The users file read with the settings: users of "name:hash" lines taking
// group rights as pass: users do, broken lines dropped and reported with the
// rest kept, a hundred thousand users found by name, and a read that cannot
// get at the file keeping the users of the read before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/settings.h"
#include "base/state.h"
#include "base/users_file.h"
#include "store/spool.h"
#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

// A yescrypt hash (of "secret"), as zovo --hash-password prints it.
const std::string HASH = "$y$j9T$3EzjRz1aokiUcwRQ3T7t51$nNWd3fzMGgl2lSBrRqxKA9TgOPvFv.Bravatwj6tDO6";

bool has_bit(int user, int group) { return (user_table[user].group_bitmap[group / 8] >> (group % 8)) & 1; }

class UsersFile : public ::testing::Test {
protected:
    void SetUp() override { forget_file_users(); }
    void TearDown() override { forget_file_users(); }

    // Reads settings whose users_file: line names the file "users" in dir_
    // (relative, so it is taken from the settings' directory); returns the
    // console output.
    std::string read(const std::string& settings) {
        snprintf(::settings.root, sizeof ::settings.root, "%s", dir_.path().c_str());
        console_enabled = 1;
        testing::internal::CaptureStdout();
        parse_settings_text(settings.c_str());
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::string path() const { return dir_.path() + "/users"; }

    TempDir dir_;
};

TEST_F(UsersFile, users_take_rights_as_pass_users_and_broken_lines_are_dropped_and_reported) {
    write_file(path(),
               "# comment\n"
               "bob:" + HASH + "\n"
               "no colon here\n"
               ":" + HASH + "\n"
               "dave:\n"
               "carol:" + HASH + "\r\n"
               "eve:$1$abcdefgh$0123456789abcdefghijkl\n"
               "frank:plaintext\n"
               "sp ace:" + HASH + "\n"
               + std::string(256, 'n') + ":" + HASH + "\n"
               "\n"
               "gina:" + HASH);  // no newline at the end
    const std::string out = read(
        "pass:ann secret\n"
        "users_file: users\n"
        "user: %carol\n"
        "local.open 1 0\n"
        "local.staff 2 0 %ann %bob %gina %eve\n");
    ASSERT_EQ(group_count, 2);
    ASSERT_EQ(user_count, 6) << out;  // ann, bob, carol, eve, frank, gina
    EXPECT_STREQ(user_table[0].name, "ann");
    for (const char* name : {"bob", "carol", "gina"}) {
        SCOPED_TRACE(name);
        ASSERT_GE(find_user(name), 0);
        EXPECT_EQ(user_table[find_user(name)].password, HASH);
    }
    EXPECT_TRUE(has_bit(find_user("bob"), 1));
    EXPECT_TRUE(has_bit(find_user("gina"), 1));
    EXPECT_TRUE(has_bit(find_user("carol"), 0));  // every open group, from the user: line
    EXPECT_FALSE(has_bit(find_user("carol"), 1));
    EXPECT_EQ(find_user("dave"), -1);
    EXPECT_EQ(find_user("sp ace"), -1);
    // Kept but unusable: the hash of an unknown form and the plain field.
    EXPECT_GE(find_user("eve"), 0);
    EXPECT_GE(find_user("frank"), 0);
    for (const char* line : {"line 3 (no colon", "line 4 (empty name", "line 5 (empty hash",
                             "line 7 (hash of a form this server does not take", "line 8 (not a hash",
                             "line 9 (white space", "line 10 (name longer than 255 bytes"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find(HASH), std::string::npos) << "hashes are never shown";
    EXPECT_EQ(settings_ignored, 7) << out;
}

TEST_F(UsersFile, a_hundred_thousand_users_are_read_and_found_by_name) {
    std::string text;
    for (int i = 0; i < 100000; i++) text += "user" + std::to_string(i) + ":" + HASH + "\n";
    write_file(path(), text);
    read("users_file: users\nlocal.open 1 0\nlocal.staff 2 0 %user77777 %user0\n");
    ASSERT_EQ(user_count, 100000);
    EXPECT_EQ(kept_file_user_count(), 100000);
    EXPECT_EQ(find_user("user99999"), 99999);
    EXPECT_EQ(find_user("user100000"), -1);
    EXPECT_EQ(find_user("user7777"), 7777);
    EXPECT_TRUE(has_bit(77777, 1));
    EXPECT_TRUE(has_bit(0, 1));
    EXPECT_FALSE(has_bit(77776, 1));
}

TEST_F(UsersFile, a_read_that_cannot_get_at_the_file_keeps_the_users_read_before) {
    const std::string settings = "users_file: users\nlocal.open 1 0\nlocal.staff 2 0 %bob\n";
    const std::string first = read(settings);
    EXPECT_TRUE(users_file_unreadable) << "no file yet";
    EXPECT_EQ(user_count, 0);

    write_file(path(), "bob:" + HASH + "\ncarol:" + HASH + "\n");
    read(settings);
    EXPECT_FALSE(users_file_unreadable);
    ASSERT_EQ(user_count, 2);

    ASSERT_EQ(unlink(path().c_str()), 0);
    const std::string out = read(settings);
    EXPECT_TRUE(users_file_unreadable);
    EXPECT_NE(out.find("cannot be read; keeping the 2 users read before"), std::string::npos) << out;
    ASSERT_EQ(user_count, 2);
    EXPECT_TRUE(has_bit(find_user("bob"), 1));  // the group line still names the kept user
    EXPECT_EQ(user_table[find_user("carol")].password, HASH);

    // A file that can be read again replaces them.
    write_file(path(), "dave:" + HASH + "\n");
    read(settings);
    EXPECT_EQ(user_count, 1);
    EXPECT_EQ(find_user("bob"), -1);
}

}  // namespace
