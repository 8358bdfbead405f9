// Connection output: the session's send buffer, the one routine that puts
// bytes on the socket, formatted replies, the abnormal end of a session, and
// thread priorities around bulk transfers.
#include "connection/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/formatted_text.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "store/header_cache.h"

namespace {

// Waits up to wtimeout seconds until the socket takes more bytes; a time-out
// or a failed wait ends the session.
void wait_writable(Session* s) {
    trace_client(3, s->client_addr, "select-wait\n");
    int ready = net_wait_writable(s->socket, settings.wtimeout);
    int error = net_last_error();
    trace_client(3, s->client_addr, "select-end %d %d\n", ready, error);
    if (ready == 1) return;
    if (settings.show_debug) {
        if (ready == 0)
            trace_client(1, s->client_addr, "send-time-out %d\n", error);
        else
            trace_client(1, s->client_addr, "send-select-error %d\n", error);
    }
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

[[noreturn]] void send_timed_out(Session* s, int error) {
    trace_client(1, s->client_addr, "send-time-out %d\n", error);
    disconnect(s);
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
// blocking mode, and the rest is sent in that mode. Returns only when every
// byte has gone.
void send_failed(Session* s, const char* bytes, size_t length, long sent, int error) {
    if (error == net_would_block_code() && socket_blocks(s)) send_timed_out(s, error);
    if (settings.sock_bloking && settings.sock_nagle) disconnect(s);
    trace_client(1, s->client_addr, "send-error %d,%d,%d\n", error, (int)sent, (int)length);
    if (error != net_would_block_code()) disconnect(s);

    fall_back_to_blocking(s);
    size_t done = 0;
    while (done < length) {
        long part = net_send(s->socket, bytes + done, length - done);
        if (part <= 0) {
            trace_client(1, s->client_addr, "send-retry-error\n");
            disconnect(s);
        }
        done += (size_t)part;
    }
}

// Sends the whole block. A socket may take only part of it (a non-blocking
// socket with a nearly full send buffer does, and so does a blocking one
// whose send time-out runs out half-way); the rest then follows, so a reply
// is never cut short.
void send_all(Session* s, const char* bytes, size_t length) {
    ++s->sends;
    size_t done = 0;
    do {
        if (wait_before_send(s)) wait_writable(s);
        size_t rest = length - done;
        trace_client(3, s->client_addr, "send-start\n");
        long sent = net_send(s->socket, bytes + done, rest);
        int error = net_last_error();
        trace_client(3, s->client_addr, "send-end %d %d %d\n", (int)sent, (int)rest, error);
        if (sent > 0) {
            done += (size_t)sent;
            continue;
        }
        if (sent == 0 && rest == 0) return;  // an empty block goes through the same steps
        send_failed(s, bytes + done, rest, sent, error);
        return;
    } while (done < length);
}

}  // namespace

void send_block(Session* s, const char* bytes, size_t length) {
    trace_client(10, s->client_addr, "out <%.*s>\n", (int)length, bytes);
    send_all(s, bytes, length);
}

bool session_socket_blocks(Session* s) { return socket_blocks(s); }

bool direct_file_sends() { return settings.show_debug <= 2; }

// A long article's status line, its mapped file and the terminator go to the
// socket together, so the article leaves in one system call (more only when
// the socket cannot take it all at once), with no read into a buffer of our
// own.
bool send_joined(Session* s, const char* head, size_t head_length, const char* text, size_t text_length,
                 const char* tail, size_t tail_length) {
    NetPiece pieces[3] = {{head, head_length}, {text, text_length}, {tail, tail_length}};
    int first = 0;
    ++s->sends;
    while (first < 3) {
        if (pieces[first].length == 0) {
            ++first;
            continue;
        }
        if (wait_before_send(s)) wait_writable(s);
        long sent = net_send_pieces(s->socket, pieces + first, 3 - first);
        if (sent > 0) {
            for (size_t left = static_cast<size_t>(sent); left > 0;) {
                size_t take = left < pieces[first].length ? left : pieces[first].length;
                pieces[first].data += take;
                pieces[first].length -= take;
                left -= take;
                if (pieces[first].length == 0) ++first;
            }
            continue;
        }
        int error = net_last_error();
        if (error == EFAULT) return false;  // the file was cut short under us
        if (error != net_would_block_code()) disconnect(s);
        if (socket_blocks(s)) send_timed_out(s, error);
        // Nothing taken right after the wait: as in send_failed, this
        // connection goes on in blocking mode.
        trace_client(1, s->client_addr, "send-error %d,%d,%d\n", error, (int)sent, (int)pieces[first].length);
        fall_back_to_blocking(s);
    }
    return true;
}

ReplyMark mark_reply(const Session* s) { return ReplyMark{s->sends, s->out_len}; }

bool take_back_reply(Session* s, ReplyMark mark) {
    if (s->sends != mark.sends) return false;
    s->out_len = mark.out_len;
    return true;
}

void refuse_listing(Session* s, ReplyMark mark) {
    if (!take_back_reply(s, mark)) disconnect(s);
    send_reply(s, REPLY_TRY_LATER);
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
    char* text = formatted.data();
    int length = formatted.length();

    append_output(s, text, (size_t)length);

    if (settings.show_debug >= 1 && settings.show_debug <= 9) {
        int shown = length;
        if (shown > 0 && text[shown - 1] == '\n') --shown;
        if (shown > 0 && text[shown - 1] == '\r') --shown;
        text[shown] = '\0';
        trace_client(1, s->client_addr, "out <%s>\n", text);
    }
    return length;
}

void hold_entry(Session* s, CacheEntry* entry) { s->cache_entry = entry; }

void drop_entry(Session* s) {
    cache_release(s->cache_entry);
    s->cache_entry = nullptr;
}

CacheEntry* take_entry(Session* s) {
    CacheEntry* entry = s->cache_entry;
    s->cache_entry = nullptr;
    return entry;
}

void close_session(Session* s, bool release_entry) {
    if (release_entry) drop_entry(s);
    if (s->open_file) {
        fclose(s->open_file);
        s->open_file = nullptr;
    }
    net_close(s->socket);
    s->socket = -1;
}

// The clean-up runs once: a session already ended only unwinds again.
void disconnect(Session* s) {
    if (s->ended) throw SessionEnd{};
    s->ended = 1;

    // During a restart, or after the settings were read again, the entry
    // belongs to a cache that is being (or was) rebuilt: it is left alone.
    close_session(s, s->generation == settings_generation && restart_requested == 0);
    if (s->busy == 1) {
        s->busy = 0;
        command_end();
    }
    trace_client(1, s->client_addr, "*** disconeect***\n");
    throw SessionEnd{};
}

void set_priority(int level) {
    trace_server(1, "set-priority %d\n", level);
    if (level >= -2 && level <= 2) set_thread_priority(level);
}
