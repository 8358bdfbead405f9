// Connection output: the session's send buffer, the one routine that puts
// bytes on the socket, formatted replies, the abnormal end of a session, and
// thread priorities around bulk transfers.
#include "connection/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/formatted_text.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "connection/running_command.h"
#include "connection/session.h"
#include "connection/session_registry.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace {

// Most bytes of a long text that go to the socket under one deadline: each
// such block (or each output buffer, when that is larger) must leave within
// wtimeout, so a reader that takes an article slowly but steadily is served,
// and one that stopped reading is cut after one time-out.
constexpr size_t JOINED_BLOCK = 64 * 1024;

[[noreturn]] void send_timed_out(Session* s, int error) {
    trace_client(1, s->client_addr, "send-time-out %d\n", error);
    // The client takes nothing: what is still queued for it would only pin
    // kernel memory until the system gave the connection up, so the close
    // drops it and resets the connection.
    net_cut(s->socket);
    disconnect(s);
}

// Waits until the socket takes more bytes, at most until the block's
// deadline; a time-out or a failed wait ends the session. After a send that
// took nothing (after_would_block) the transport chooses what to wait for.
void wait_writable(Session* s, long long deadline, bool after_would_block) {
    trace_client(3, s->client_addr, "select-wait\n");
    long long left = deadline - steady_clock_ms();
    int ready = s->transport->wait(left > 0 ? left : 0, after_would_block);
    int error = net_last_error();
    trace_client(3, s->client_addr, "select-end %d %d\n", ready, error);
    if (ready == 1) return;
    if (ready == 0) send_timed_out(s, error);
    trace_client(1, s->client_addr, "send-select-error %d\n", error);
    disconnect(s);
}

// Whether the session's socket is blocking; asked once, then remembered
// (only the would-block fallback below changes it).
bool socket_blocks(Session* s) {
    if (s->socket_mode == SOCKET_MODE_UNKNOWN)
        s->socket_mode = net_is_blocking(s->socket) ? SOCKET_MODE_BLOCKING : SOCKET_MODE_NONBLOCKING;
    return s->socket_mode == SOCKET_MODE_BLOCKING;
}

// The writability wait before a send. A blocking socket carries the send
// time-out (wtimeout), so its send is bounded without the wait and the wait
// is only a second system call per block; it is still made when its steps
// are traced (levels 3 and up), so every trace stays as it was.
bool wait_before_send(Session* s) {
    return settings.sock_select && (!socket_blocks(s) || settings.show_debug > 2);
}

// Puts this session's socket in blocking mode, where its sends wait (up to
// the send time-out) for room. Only this connection changes: the settings,
// and so every other connection's socket mode, stay as configured.
void fall_back_to_blocking(Session* s) {
    net_set_blocking(s->socket, true);
    s->socket_mode = SOCKET_MODE_BLOCKING;
}

// A send that took nothing. A blocking socket whose send time-out ran out
// has timed out. With the default socket modes any other failure ends the
// session. A non-blocking socket that could take nothing is switched to
// blocking mode, and the caller sends the rest in that mode.
void send_failed(Session* s, long sent, size_t asked, int error) {
    if (error == net_would_block_code() && socket_blocks(s)) send_timed_out(s, error);
    if (settings.sock_bloking && settings.sock_nagle) disconnect(s);
    trace_client(1, s->client_addr, "send-error %d,%d,%d\n", error, (int)sent, (int)asked);
    if (error != net_would_block_code()) disconnect(s);
    fall_back_to_blocking(s);
}

// Drops the first n bytes of the pieces.
void skip_sent(NetPiece* pieces, int* count, size_t n) {
    int dropped = 0;
    while (dropped < *count && n >= pieces[dropped].length) n -= pieces[dropped++].length;
    for (int i = dropped; i < *count; ++i) pieces[i - dropped] = pieces[i];
    *count -= dropped;
    if (*count > 0) {
        pieces[0].data += n;
        pieces[0].length -= n;
    }
}

// Sends the pieces (at most 3, total bytes in all) whole within wtimeout,
// counted from the first send over the whole block rather than per send: a
// client that stopped reading must not keep its session alive because its
// kernel buffer still takes a little at a time. The socket may take only part
// of the block (a non-blocking socket with a nearly full buffer does); the
// rest follows while time is left, so a reply is never cut short. A blocking
// socket's own send time-out is set to what is left of the deadline for any
// send after its first. Every failure ends the session.
void send_whole_block(Session* s, const NetPiece* block, int count, size_t total) {
    NetPiece pieces[3];
    for (int i = 0; i < count; ++i) pieces[i] = block[i];
    const long long deadline = steady_clock_ms() + settings.wtimeout * 1000LL;
    bool first_send = true;
    bool deadline_on_socket = false;  // the socket's send time-out was shortened
    bool fell_back = false;
    size_t done = 0;
    s->transport->set_write_deadline(deadline);
    while (first_send || done < total) {
        if (!first_send) {
            long long left = deadline - steady_clock_ms();
            if (left <= 0) send_timed_out(s, net_would_block_code());
            if (socket_blocks(s)) {
                net_set_send_timeout_ms(s->socket, left);
                deadline_on_socket = true;
            }
        }
        if (wait_before_send(s)) wait_writable(s, deadline, fell_back);
        size_t rest = total - done;
        trace_client(3, s->client_addr, "send-start\n");
        long sent = s->transport->write(pieces, count);
        int error = net_last_error();
        trace_client(3, s->client_addr, "send-end %d %d %d\n", (int)sent, (int)rest, error);
        first_send = false;
        if (sent > 0) {
            done += (size_t)sent;
            skip_sent(pieces, &count, (size_t)sent);
            continue;
        }
        if (sent == 0 && rest == 0) break;  // an empty block goes through the same steps
        if (fell_back) {
            trace_client(1, s->client_addr, "send-retry-error\n");
            disconnect(s);
        }
        send_failed(s, sent, rest, error);
        fell_back = true;
    }
    if (deadline_on_socket) net_set_send_timeout(s->socket, settings.wtimeout);
    s->transport->set_write_deadline(0);
}

}  // namespace

void send_block(Session* s, const char* bytes, size_t length) {
    trace_client(10, s->client_addr, "out <%.*s>\n", (int)length, bytes);
    ++s->sends;
    NetPiece piece = {bytes, length};
    send_whole_block(s, &piece, 1, length);
}

bool session_socket_blocks(Session* s) { return socket_blocks(s); }

bool joined_text_sends() { return settings.show_debug <= 2; }

// A long article's status line, its text and the terminator go to the
// connection together, in blocks of JOINED_BLOCK bytes (one system call each
// where the socket takes it), with no copy into out_buf.
void send_joined(Session* s, const char* head, size_t head_length, const char* text, size_t text_length,
                 const char* tail, size_t tail_length) {
    NetPiece pieces[3] = {{head, head_length}, {text, text_length}, {tail, tail_length}};
    int count = 3;
    size_t left = head_length + text_length + tail_length;
    const size_t block_size = static_cast<size_t>(s->out_buff_size) > JOINED_BLOCK
                                  ? static_cast<size_t>(s->out_buff_size)
                                  : JOINED_BLOCK;
    ++s->sends;
    while (left > 0) {
        // The next block: the pieces, cut at block_size bytes.
        NetPiece block[3];
        int n = 0;
        size_t total = 0;
        for (int i = 0; i < count && total < block_size; ++i) {
            size_t take = pieces[i].length < block_size - total ? pieces[i].length : block_size - total;
            if (take == 0) continue;
            block[n++] = {pieces[i].data, take};
            total += take;
        }
        send_whole_block(s, block, n, total);
        skip_sent(pieces, &count, total);
        left -= total;
    }
}

void send_output_joined(Session* s, const char* text, size_t length, const char* tail, size_t tail_length) {
    const size_t head = static_cast<size_t>(s->out_len);
    s->out_len = 0;
    send_joined(s, s->out_buf, head, text, length, tail, tail_length);
}

void send_text_inside_output(Session* s, size_t before, const char* text, size_t length) {
    const size_t waiting = static_cast<size_t>(s->out_len);
    s->out_len = 0;
    send_joined(s, s->out_buf, before, text, length, s->out_buf + before, waiting - before);
}

size_t output_waiting(const Session* s) { return static_cast<size_t>(s->out_len); }

size_t output_room(const Session* s) { return static_cast<size_t>(s->out_buff_size - s->out_len); }

OutputBlock output_block(Session* s) {
    return OutputBlock{s->out_buf, static_cast<size_t>(s->out_buff_size)};
}

ReplyMark mark_reply(const Session* s) { return ReplyMark{s->sends, s->out_len}; }

bool reply_left_since(const Session* s, ReplyMark mark) { return s->sends != mark.sends; }

bool take_back_reply(Session* s, ReplyMark mark) {
    if (s->sends != mark.sends) return false;
    s->out_len = mark.out_len;
    return true;
}

int flush_output(Session* s) {
    send_block(s, s->out_buf, (size_t)s->out_len);
    s->out_len = 0;
    return 1;
}

void append_output(Session* s, const char* bytes, size_t length) {
    for (;;) {
        size_t room = (size_t)(s->out_buff_size - s->out_len);
        if (length <= room) {
            memcpy(s->out_buf + s->out_len, bytes, length);
            s->out_len += (int)length;
            return;
        }
        memcpy(s->out_buf + s->out_len, bytes, room);
        s->out_len = s->out_buff_size;
        bytes += room;
        length -= room;
        flush_output(s);
    }
}

// Texts longer than the 1024-byte scratch area are formatted a second time
// into a buffer of their own size, so nothing is ever cut off.
int print_output(Session* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormattedText formatted(format, args);
    va_end(args);
    put_output(s, formatted.data(), static_cast<size_t>(formatted.length()));
    return formatted.length();
}

// The trace shows the text up to a NUL, without its final line end.
void put_output(Session* s, const char* text, size_t length) {
    append_output(s, text, length);
    if (settings.show_debug >= 1 && settings.show_debug <= 9) {
        size_t shown = length;
        if (shown > 0 && text[shown - 1] == '\n') --shown;
        if (shown > 0 && text[shown - 1] == '\r') --shown;
        shown = strnlen(text, shown);
        trace_client(1, s->client_addr, "out <%.*s>\n", static_cast<int>(shown), text);
    }
}

void close_session(Session* s) {
    leave_session_registry(s);
    s->transport->close();
    net_close(s->socket);
    s->socket = -1;
}

// The clean-up runs once: a session already ended only unwinds again.
void disconnect(Session* s) {
    if (s->ended) throw SessionEnd{};
    s->ended = 1;

    close_session(s);
    end_running_command(s);
    trace_client(1, s->client_addr, "*** disconeect***\n");
    throw SessionEnd{};
}

void set_priority(int level) {
    trace_server(1, "set-priority %d\n", level);
    if (level >= -2 && level <= 2) set_thread_priority(level);
}

IoPriority::IoPriority(Session* s) : s_(s) {
    if (s->io_priority != s->local_priority) set_priority(s->io_priority);
}

IoPriority::~IoPriority() {
    if (!s_->ended && s_->local_priority != s_->io_priority) set_priority(s_->local_priority);
}
