// The user table: every user of the pass: lines and of the users file, with
// its password and its group rights, found by name through a hash index.
// Rebuilt at start and at every restart (the settings read fills it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/password.h"

// Longest user name and longest password (or hash), in bytes.
constexpr size_t MAX_USER_TEXT = MAX_SECRET_LENGTH;

// One user. The texts are whole (up to MAX_SECRET_LENGTH bytes each) and
// held by the table; they stay valid until the table is next rebuilt.
struct UserEntry {
    const char* name;
    const char* password;  // a plain password or a crypt(3) hash, as written
    char all_groups;       // a user: line named the user: every open group
    unsigned char group_bitmap[4];  // bit i%8 of byte i/8 for group i
    unsigned char post_bitmap[4];   // groups whose posting rule names this user, same bits
};

// Where a user's texts live: blocks of bytes that are only ever appended to,
// so a text never moves while the table that points at it is in use.
class TextStore {
public:
    // A NUL-terminated copy of length bytes of text.
    const char* keep(const char* text, size_t length);
    void clear();
    // Bytes taken from the system for texts.
    size_t bytes() const { return blocks_.size() * BLOCK; }

private:
    static constexpr size_t BLOCK = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = BLOCK;  // in the last block
};

class UserTable {
public:
    UserEntry& operator[](int i) { return entries_[static_cast<size_t>(i)]; }
    const UserEntry& operator[](int i) const { return entries_[static_cast<size_t>(i)]; }
    int size() const { return static_cast<int>(entries_.size()); }
    // Empties the table (the texts of the users file are kept elsewhere).
    void clear();
    // Appends a user whose texts are held elsewhere for as long as the table
    // (the users file's store); returns its index. A later user of a name
    // hides an earlier one from find.
    int add_kept(const char* name, const char* password);
    // Appends a user, copying its texts into the table's own store.
    int add(const char* name, size_t name_length, const char* password, size_t password_length);
    // The index of the user called name (exactly, with case), or -1; of two
    // users of one name, the later.
    int find(const char* name, size_t length) const;
    // Bytes the table holds: entries, index and its own texts.
    size_t bytes() const;

private:
    void index(int user);
    std::vector<UserEntry> entries_;
    // Open addressing: user indexes, -1 free; twice as many slots as users
    // or more, a power of two.
    std::vector<int32_t> slots_;
    TextStore texts_;
};

extern UserTable user_table;
extern int user_count;  // user_table.size(), kept for the readers of the table

// The index in user_table of the user called name (exactly, with case), or
// -1; of two users of one name, the later.
int find_user(const char* name);

// Whether offered (length bytes) is the password stored for a user (plain
// or hashed; platform/password.h says how it is compared).
inline bool password_matches(const char* offered, size_t length, const char* stored) {
    return verify_password(offered, length, stored);
}
