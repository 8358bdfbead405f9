// Everything a session uses to talk to its client, and disconnect.
#pragma once

#include <cstddef>
#include <cstdio>

struct Session;

// Sends length bytes; returns only when all were sent, else disconnects.
void send_block(Session* s, const char* bytes, size_t length);
// Whether the session's socket is in blocking mode (its sends and receives
// are then bounded by the socket's own time-outs).
bool session_socket_blocks(Session* s);
// Whether a long text may leave as one piece of output with its status line
// and terminator (send_joined): not while the trace level shows each send
// step or block, where it leaves block by block from out_buf.
bool joined_text_sends();
// Sends head, text and tail as one piece of output, in one send where the
// socket takes it all; a send failure disconnects.
void send_joined(Session* s, const char* head, size_t head_length, const char* text, size_t text_length,
                 const char* tail, size_t tail_length);
// Sends what waits in the output buffer (a status line), then text, then
// tail, as one piece like send_joined; the buffer is empty afterwards.
void send_output_joined(Session* s, const char* text, size_t length, const char* tail, size_t tail_length);
// Sends the first `before` bytes waiting in the output buffer, then text,
// then the rest of the buffer (a terminator written last), as one piece.
void send_text_inside_output(Session* s, size_t before, const char* text, size_t length);
// Bytes waiting in the output buffer, and the room left behind them.
size_t output_waiting(const Session* s);
size_t output_room(const Session* s);
// The session's output buffer lent whole to a transfer that reads article
// blocks straight into it. It is empty between commands; what a transfer
// puts there leaves only through send_block.
struct OutputBlock {
    char* bytes;
    size_t size;
};
OutputBlock output_block(Session* s);
// Where a reply begins in the output, so that it can be taken back while
// none of it has left (a listing that cannot be completed).
struct ReplyMark {
    unsigned long sends;
    int out_len;
};
ReplyMark mark_reply(const Session* s);
// Whether any of the output written since mark has been sent.
bool reply_left_since(const Session* s, ReplyMark mark);
// Drops everything written since mark and returns true when none of it has
// been sent; false (and nothing dropped) when part of it has left.
bool take_back_reply(Session* s, ReplyMark mark);
// Sends what waits in out_buf; out_len becomes 0. Returns 1.
int flush_output(Session* s);
// Copies bytes behind out_buf's contents, flushing each time it fills.
void append_output(Session* s, const char* bytes, size_t length);
// Copies a reply's text (a status line) behind out_buf's contents and traces
// it at levels 1..9 as print_output does.
void put_output(Session* s, const char* text, size_t length);
// printf-formats into out_buf (longer texts are never cut) and traces the
// text at levels 1..9. Returns the formatted length.
int print_output(Session* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Gives back what the session itself holds: its place in the session
// registry, its TLS state and its socket. Used by both ends of a session,
// disconnect and the normal end.
void close_session(Session* s);
// Ends the session: closes the socket, ends a running command, and unwinds
// to session_thread by throwing SessionEnd; the cache entries and article
// files the handlers hold are given back by their owners' destructors on
// the way. Never returns.
[[noreturn]] void disconnect(Session* s);
// Switches the calling thread's priority (-2..2); traces at any level.
void set_priority(int level);
// A bulk transfer's priority: while the object lives the thread runs at the
// session's io_priority, and goes back to its local_priority when it goes
// (not when the session has ended, whose thread only unwinds). Switches
// nothing when the two are the same.
class IoPriority {
public:
    explicit IoPriority(Session* s);
    ~IoPriority();
    IoPriority(const IoPriority&) = delete;
    IoPriority& operator=(const IoPriority&) = delete;

private:
    Session* s_;
};
