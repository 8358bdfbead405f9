// The per-connection record that every part of a session reads and writes:
// the connection, its buffers, what the client selected and who it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/client_address.h"
#include "connection/transport.h"

// Room for a long article read whole for one reply. Grown on demand; the
// command that grew it past a small size gives it back when it ends.
struct TextBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

struct Session {
    int socket;  // the connection
    // The peer's address, IPv4 or IPv6.
    ClientAddress client_addr;
    char line[1028];  // current input line: text, CR LF, NUL
    char* in_buf;     // receive buffer, in_buff_size bytes, on the thread's stack
    char* out_buf;    // send buffer, out_buff_size bytes, on the thread's stack
    int generation;   // settings_generation at session start
    // 1 while a command runs (set by RunningCommand only); a stop or restart
    // that waited long enough cuts it.
    std::atomic<int> busy;
    int io_priority;       // priority for bulk transfers
    int local_priority;    // base priority, restored after bulk transfers
    int in_pos;            // next unread byte of in_buf
    int in_len;            // bytes held in in_buf
    int out_len;           // bytes waiting in out_buf
    int auth_user;         // user_table index named by AUTHINFO USER; -1 none
    int auth_state;        // 1 once AUTHINFO PASS matched; -1 otherwise
    int auth_failures;     // failed AUTHINFO PASS on this connection
    char auth_name[65];    // the name AUTHINFO USER gave (cut), for the log; "" none
    int current_group;     // selected group; -1 none
    int current_article;   // 0 first existing, -1 last existing
    int in_buff_size;      // buffer sizes fixed at session start (a restart
    int out_buff_size;     //   may change the settings under a running session)
    int ended;             // 1 once disconnect has run its clean-up
    int socket_mode;       // SOCKET_MODE_*: whether sends may wait in the kernel
    unsigned long sends;   // sends made so far; tells whether a reply has begun to leave
    Transport* transport;  // how bytes come and go: the socket in clear, or TLS over it
    // Owns the TLS transport once the connection has one.
    std::unique_ptr<Transport> upgraded;
    // When the line being read must be whole (steady clock, ms); 0 while no
    // line_timeout runs, as while waiting for the first byte of a command.
    long long line_deadline;
    // A long article's file, read whole for one reply (ARTICLE, BODY).
    TextBuffer text;
};

// Session::socket_mode. A blocking socket carries the send time-out, so a
// send on it is bounded without a writability wait first.
constexpr int SOCKET_MODE_UNKNOWN = 0;  // not asked yet
constexpr int SOCKET_MODE_BLOCKING = 1;
constexpr int SOCKET_MODE_NONBLOCKING = 2;

// Thrown by disconnect after its clean-up; caught only at the top of
// session_thread, so a session ends from any depth and never returns into the
// interrupted handler. What a handler holds lives in objects on its stack
// (HeldEntry, ArticleReader, ArticleWriter, ArticleAsyncReader), which give
// it back as the exception passes.
struct SessionEnd {};
