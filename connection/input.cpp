// Request input: cuts the bytes a client sends into lines, served from the
// session's receive buffer so that pipelined commands and posted text cost
// few receive calls.
#include "connection/input.h"

#include <array>

#include "base/settings.h"
#include "base/trace.h"
#include "connection/output.h"
#include "connection/session.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace {

// Bytes kept in a line: TAB, ESC and 32..255 (8-bit text passes untouched).
// Every other control byte, CR and NUL included, is dropped; LF ends the line.
constexpr std::array<bool, 256> make_kept_bytes() {
    std::array<bool, 256> kept{};
    for (int b = 32; b < 256; ++b) kept[b] = true;
    kept[9] = true;
    kept[27] = true;
    return kept;
}
constexpr std::array<bool, 256> KEPT_BYTE = make_kept_bytes();

// How long a receive may wait for input now: rtimeout, or what is left of
// the line's time when that is shorter (0 once it has run out).
long long receive_wait_ms(const Session* s) {
    long long wait = settings.rtimeout * 1000LL;
    if (s->line_deadline != 0) {
        long long left = s->line_deadline - steady_clock_ms();
        if (left < wait) wait = left > 0 ? left : 0;
    }
    return wait;
}

// Waits for input, as long as receive_wait_ms allows. Returns the wait's
// result (1 ready, 0 time-out, -1 error) and the error code seen after it.
int wait_readable(Session* s, int* error) {
    trace_client(3, s->client_addr, "select-wait\n");
    int ready = net_wait_readable_ms(s->socket, receive_wait_ms(s));
    *error = net_last_error();
    trace_client(3, s->client_addr, "select-end %d %d\n", ready, *error);
    return ready;
}

// One receive from the connection's transport; net_recv's result. A
// transport that waits inside a receive waits no longer than receive_wait_ms.
long connection_recv(Session* s, char* buf, size_t size) {
    return s->transport->read(buf, size, receive_wait_ms(s), s->line_deadline != 0, session_socket_blocks(s));
}

// One receive call with its traces; the system call's result.
long receive_once(Session* s, char* buf, int size, int* error) {
    trace_client(3, s->client_addr, "recv-start\n");
    long got = connection_recv(s, buf, (size_t)size);
    *error = net_last_error();
    trace_client(3, s->client_addr, "recv-end %d %d %d\n", (int)got, size, *error);
    return got;
}

// Starts the line's clock: with line_timeout set, the line must be whole
// within that many seconds from now.
void start_line_clock(Session* s, int line_timeout) {
    if (line_timeout > 0) s->line_deadline = steady_clock_ms() + line_timeout * 1000LL;
}

}  // namespace

// A line's clock (line_timeout) starts at its first byte, so that waiting for
// the next command stays bounded by rtimeout alone. Inside a command (the
// lines of a post) it starts when the line is asked for: a client that has
// begun a post is not waited for longer between its lines than within one.
int read_line_with(char* buf, Session* s, int (*refill)(Session* s)) {
    const int line_timeout = settings.line_timeout;
    int n = 0;
    bool clock_started = s->in_pos < s->in_len || s->busy;
    s->line_deadline = 0;
    if (clock_started) start_line_clock(s, line_timeout);
    for (;;) {
        if (s->in_pos == s->in_len) {
            s->in_pos = 0;
            int got = refill(s);
            if (got <= 0) {
                s->in_len = 0;
                s->line_deadline = 0;
                return LINE_LOST;
            }
            s->in_len = got;
            if (!clock_started) {
                start_line_clock(s, line_timeout);
                clock_started = true;
            }
        }
        unsigned char c = (unsigned char)s->in_buf[s->in_pos++];
        if (c == '\n') {
            buf[n] = '\r';
            buf[n + 1] = '\n';
            buf[n + 2] = '\0';
            trace_client(9, s->client_addr, "in  <%.*s>\n", n, buf);
            s->line_deadline = 0;
            return n + 2;
        }
        if (KEPT_BYTE[c]) {
            buf[n++] = (char)c;
            if (n > MAX_LINE_TEXT) {
                buf[n] = '\0';  // callers that print a refused line stay inside it
                s->line_deadline = 0;
                return LINE_TOO_LONG;
            }
        }
    }
}

int read_line(char* buf, Session* s) {
    return read_line_with(
        buf, s, [](Session* from) { return receive_block(from->in_buf, from, from->in_buff_size); });
}

int read_text_line(char* buf, Session* s) {
    return read_line_with(buf, s, [](Session* from) { return receive_text_block(from->in_buf, from); });
}

namespace {

// Whether to wait for input before a receive. A blocking socket carries the
// receive time-out (rtimeout), so its receive is bounded without the wait;
// the wait is still made when its steps are traced (levels 3 and up), and
// while a line's time runs, which the socket's time-out cannot bound.
// Bytes the transport holds already (decrypted TLS) are there without a wait.
bool wait_before_receive(Session* s) {
    if (s->transport->has_pending_input()) return false;
    if (s->line_deadline != 0) return true;
    return settings.sock_select && (!session_socket_blocks(s) || settings.show_debug > 2);
}

// A receive that ended for its time-out: the would-block code from a blocking
// socket, or from a transport that waits itself until its time is up (TLS).
bool receive_timed_out(Session* s, long got, int error) {
    return got < 0 && error == net_would_block_code() &&
           (session_socket_blocks(s) || s->transport->read_waits());
}

}  // namespace

int receive_block(char* buf, Session* s, int size) {
    int error = 0;
    if (wait_before_receive(s)) {
        int ready = wait_readable(s, &error);
        if (ready != 1) {
            if (ready == 0)
                trace_client(1, s->client_addr, "recv-time-out %d\n", error);
            else
                trace_client(1, s->client_addr, "recv-select-error %d\n", error);
            disconnect(s);
        }
    }
    long got = receive_once(s, buf, size, &error);
    if (got > 0) return (int)got;
    if (receive_timed_out(s, got, error))
        trace_client(1, s->client_addr, "recv-time-out %d\n", error);
    else
        trace_client(1, s->client_addr, "recv-error %d,%d,%d\n", error, (int)got, size);
    disconnect(s);
}

int receive_text_block(char* buf, Session* s) {
    int error = 0;
    if (wait_before_receive(s)) {
        if (wait_readable(s, &error) != 1) {
            trace_client(1, s->client_addr, "recv2-select-error %d\n", error);
            return -1;
        }
    }
    long got = receive_once(s, buf, s->in_buff_size, &error);
    if (got <= 0) {
        if (receive_timed_out(s, got, error))
            trace_client(1, s->client_addr, "recv2-select-error %d\n", error);
        else
            trace_client(1, s->client_addr, "recv2-error %d\n", error);
    }
    return (int)got;
}

int skip_spaces(const char* line, int start) {
    while (line[start] == ' ') ++start;
    return start;
}

const char* skip_whitespace(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
    return text;
}
