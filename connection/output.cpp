// Connection output: the session's send buffer, the one routine that puts
// bytes on the socket, formatted replies, the abnormal end of a session, and
// thread priorities around bulk transfers.
#include "connection/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "connection/session.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "server/formatted_text.h"
#include "server/settings.h"
#include "server/state.h"
#include "server/trace.h"
#include "store/header_cache.h"

namespace {

// Waits up to wtimeout seconds until the socket takes more bytes; a time-out
// or a failed wait ends the session.
void wait_writable(Session* s) {
    const int who = last_octet(s->client_addr);
    if (settings.show_debug > 2) trace_line("[%3d:%8d] select-wait\n", who, trace_clock());
    int ready = net_wait_writable(s->socket, settings.wtimeout);
    int error = net_last_error();
    if (settings.show_debug > 2)
        trace_line("[%3d:%8d] select-end %d %d\n", who, trace_clock(), ready, error);
    if (ready == 1) return;
    if (settings.show_debug) {
        if (ready == 0)
            trace_line("[%3d:%8d] send-time-out %d\n", who, trace_clock(), error);
        else
            trace_line("[%3d:%8d] send-select-error %d\n", who, trace_clock(), error);
    }
    disconnect(s);
}

// A send that took nothing. With the default socket modes that ends the
// session. A non-blocking socket that could take nothing is switched to
// blocking mode with Nagle on (and so is every later connection, through the
// process-wide settings); the rest is then sent in that mode. Returns only
// when every byte has gone.
void send_failed(Session* s, const char* bytes, size_t length, long sent, int error) {
    const int who = last_octet(s->client_addr);
    if (settings.sock_bloking && settings.sock_nagle) disconnect(s);
    if (settings.show_debug)
        trace_line("[%3d:%8d] send-error %d,%d,%d\n", who, trace_clock(), error, (int)sent,
                   (int)length);
    if (error != net_would_block_code()) disconnect(s);

    net_set_nodelay(s->socket, false);
    settings.sock_nagle = 1;
    net_set_blocking(s->socket, true);
    settings.sock_bloking = 1;

    size_t done = 0;
    while (done < length) {
        long more = net_send(s->socket, bytes + done, length - done);
        if (more <= 0) {
            if (settings.show_debug) trace_line("[%3d:%8d] send-retry-error\n", who, trace_clock());
            disconnect(s);
        }
        done += (size_t)more;
    }
}

}  // namespace

// Sends the whole block. A socket may take only part of it (a non-blocking
// socket with a nearly full send buffer does); the rest then follows after
// another writability wait, so a reply is never cut short.
void send_block(Session* s, const char* bytes, size_t length) {
    const int who = last_octet(s->client_addr);
    if (settings.show_debug > 9)
        trace_line("[%3d:%8d] out <%.*s>\n", who, trace_clock(), (int)length, bytes);

    size_t done = 0;
    do {
        if (settings.sock_select) wait_writable(s);
        size_t rest = length - done;
        if (settings.show_debug > 2) trace_line("[%3d:%8d] send-start\n", who, trace_clock());
        long sent = net_send(s->socket, bytes + done, rest);
        int error = net_last_error();
        if (settings.show_debug > 2)
            trace_line("[%3d:%8d] send-end %d %d %d\n", who, trace_clock(), (int)sent, (int)rest,
                       error);
        if (sent > 0) {
            done += (size_t)sent;
            continue;
        }
        if (sent == 0 && rest == 0) return;  // an empty block goes through the same steps
        send_failed(s, bytes + done, rest, sent, error);
        return;
    } while (done < length);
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
        trace_line("[%3d:%8d] out <%s>\n", last_octet(s->client_addr), trace_clock(), text);
    }
    return length;
}

void close_session(Session* s, bool release_entry) {
    if (release_entry) {
        cache_release(s->cache_entry);
        s->cache_entry = nullptr;
    }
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
    if (settings.show_debug)
        trace_line("[%3d:%8d] *** disconeect***\n", last_octet(s->client_addr), trace_clock());
    throw SessionEnd{};
}

void set_priority(int level) {
    if (settings.show_debug) trace_line("[---:%8d] set-priority %d\n", trace_clock(), level);
    if (level >= -2 && level <= 2) set_thread_priority(level);
}
