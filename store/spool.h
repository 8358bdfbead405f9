// The spool: group directories, numbered article files, mess.max, bak/, the
// group table, Message-IDs and article numbering.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/settings.h"

struct GroupEntry {
    int32_t group_id;      // 0..65535, part of every Message-ID
    char name[36];         // also the directory name (at most 32 characters)
    int32_t access_start;  // first entry of the group's run in group_access_list
    int32_t created;       // directory mtime at the last scan
    int32_t expire_age;    // seconds; 2147483647 never
    // Changed under store_lock; read without it by listing commands.
    std::atomic<int32_t> low;
    std::atomic<int32_t> high;
    std::atomic<int32_t> count;
};

extern GroupEntry group_table[MAX_GROUPS];
extern int group_count;

// Paths; false (and an empty buffer) when the path would not fit.
bool article_path(char* buf, size_t size, int group, int number);
bool bak_path(char* buf, size_t size, int group, int number);
bool group_dir_path(char* buf, size_t size, int group);
bool mess_max_path(char* buf, size_t size, int group);

// Creates (or truncates) the file of group's article number for writing, as
// a descriptor; -1 when it cannot (also when something that is not a
// regular file has its name).
int open_article_write(int group, int number);
// Flushes a written article to the disk and closes it; false when any of it
// failed (a full disk often shows only here). The 240 reply waits for this,
// so an acknowledged article survives a crash or a power cut.
bool close_article_write(int fd);
time_t article_file_time(int group, int number);

// The server's Message-ID of an article: "<", the group's id in 4 and the
// number in 8 upper-case hex digits, "@", the host (up to 40 characters),
// ">". Returns buf.
char* message_id_text(char* buf, size_t size, unsigned group_id, unsigned number, const char* host);
// The same for group's article number on this server (host_name).
char* format_message_id(char* buf, size_t size, int group, int number);
// Room for any Message-ID of the server's form and its NUL.
constexpr size_t MESSAGE_ID_SIZE = 64;
// Resolves a Message-ID of the server's form; *group is -1 when it names no
// group or a number outside the group's low..high.
void parse_message_id(const char* text, int* group, int* number);
// As parse_message_id, whatever the group's numbers: the group whose id the
// Message-ID carries, and its number. A caller that must not tell who may
// not read the group whether an article exists checks access on this first.
void message_id_group(const char* text, int* group, int* number);

// Whether group indexes a group of the table.
bool valid_group(int group);
int find_group(const char* name);

// The article number a directory entry's name begins with (its leading
// decimal digits), or 0 when it names none; numbers stay below 2147483647.
int leading_article_number(const char* name);

// Numbers from the directories; the caller holds store_lock.
void scan_group_locked(int group);
void scan_groups_locked();

// Moves an article's file into bak/, or deletes it when there is no bak/;
// the group's numbers are left as they are.
void move_to_bak(int group, int number);
// Creates or truncates mess.max holding number, the highest number given so
// far, kept across the removal of the newest article; false when it cannot.
bool write_mess_max(int group, int number);
