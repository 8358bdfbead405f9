// The users file: "name:hash" lines (the form htpasswd -B writes and
// zovo --hash-password NAME prints), one user each. Its users join the user
// table where the settings name the file, and are kept from one read to the
// next, so a restart that cannot read the file goes on with the users of
// before.
#pragma once

#include <cstddef>
#include <string>

// What one read of the file found.
struct UsersFileRead {
    bool readable = false;  // false: the file could not be opened or read whole
    int users = 0;          // users taken
    int broken = 0;         // lines dropped (each reported on the console)
    int unusable = 0;       // users whose hash no login can match (reported)
};

// The largest users file read: far above the lines of 100,000 users.
constexpr size_t USERS_FILE_LIMIT = 64u * 1024 * 1024;

// Reads path and, when it could be read, makes its users the kept ones
// (replacing those of an earlier read). Each broken line and each user whose
// hash is of an unknown form is reported on the console with its line
// number; the rest are kept. An unreadable file changes nothing kept.
UsersFileRead read_users_file(const char* path);

// Reads users from text (a file's contents) into the kept users; for
// read_users_file and the tests.
UsersFileRead parse_users_text(const char* text, size_t length, const char* path);

// Appends the kept users to user_table (in file order) and returns how many.
int add_kept_file_users();

// Users kept from the last read that could be read; 0 when none was.
int kept_file_user_count();
// Whether some read has succeeded in this process.
bool users_file_ever_read();
// Forgets the kept users (tests).
void forget_file_users();

// Bytes the kept users take (texts and their list).
size_t kept_file_user_bytes();
