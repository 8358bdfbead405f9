// Everything a session uses to talk to its client, and disconnect.
#pragma once

#include <cstddef>

struct Session;

// Sends length bytes; returns only when all were sent, else disconnects.
void send_block(Session* s, const char* bytes, size_t length);
// Sends what waits in out_buf; out_len becomes 0. Returns 1.
int flush_output(Session* s);
// Copies bytes behind out_buf's contents, flushing each time it fills.
void append_output(Session* s, const char* bytes, size_t length);
// printf-formats into out_buf (longer texts are never cut) and traces the
// text at levels 1..9. Returns the formatted length.
int print_output(Session* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Gives back what a session holds: its cache entry (when release_entry is
// set), the article file it streams, and its socket. Used by both ends of a
// session, disconnect and the normal end.
void close_session(Session* s, bool release_entry);
// Ends the session: releases its cache entry, closes file and socket, ends a
// running command, and unwinds to session_thread. Never returns.
[[noreturn]] void disconnect(Session* s);
// Switches the calling thread's priority (-2..2); traces at any level.
void set_priority(int level);
