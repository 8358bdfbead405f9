// The accept loop: one listening socket, per-connection options and host
// checks, the connection log, and the hand-over to a session thread. It also
// carries out the requests raised by control messages: expire, restart, exit.
#include "server/accept_loop.h"

#include <sched.h>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/host_count.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "connection/access.h"
#include "connection/session.h"
#include "connection/session_registry.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "store/expire.h"
#include "store/header_cache.h"

const char CONSOLE_START_LINE[] = "%s START =====================================================\n";
const char LOG_START_LINE[] = "%s START -----------------------------------------------------\n";
const char RESTART_LINE[] = "%s ReSTART ---------------------------------------------------\n";

// What a client over the host_limit gets before the close: a temporary
// refusal, so a newsreader shows it and tries again later instead of taking
// the close for a network fault.
const char HOST_LIMIT_REPLY[] = "400 too many connections from your address, try again later\r\n";
const char HOST_LIMIT_LOG_NOTE[] = "==host limit==";
// The connection log's note on a connection accepted on the TLS port.
const char TLS_LOG_NOTE[] = "==tls==";

// Unsent bytes the kernel queues per connection at most (TCP_NOTSENT_LOWAT).
constexpr int UNSENT_LIMIT = 128 * 1024;

// How long sessions cut at the end of a stop or restart wait get to unwind
// (their failure paths remove what a cut post had written).
constexpr int CUT_GRACE_MS = 2000;

// Longest expanded file name of the log and console patterns.
constexpr size_t MAX_EXPANDED_NAME = 127;

bool expand_time_pattern(char* out, size_t size, const char* pattern) {
    if (size == 0) return false;
    size_t limit = size - 1 < MAX_EXPANDED_NAME ? size - 1 : MAX_EXPANDED_NAME;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    size_t n = strftime(out, limit + 1, pattern, &local);
    if (n == 0) out[0] = '\0';
    return n > 0;
}

static void format_log_time(char* out, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(out, size, "%Y-%m-%d %H:%M:%S", &local) == 0 && size > 0) out[0] = '\0';
}

void format_time_line(char* out, size_t size, const char* line_format) {
    char stamp[32];
    format_log_time(stamp, sizeof stamp);
    snprintf(out, size, line_format, stamp);
}

// The log file of the moment, opened for appending; null when there is none.
static FILE* open_log() {
    if (settings.logfile[0] == '\0') return nullptr;
    char name[MAX_EXPANDED_NAME + 1];
    if (!expand_time_pattern(name, sizeof name, settings.logfile)) return nullptr;
    return fopen(name, "a");
}

void append_log_text(const char* text) {
    FILE* f = open_log();
    if (f == nullptr) return;
    fputs(text, f);
    fclose(f);
}

void write_connection_log(uint32_t addr, const char* host, bool refused, const char* note) {
    FILE* f = open_log();
    if (f == nullptr) return;
    char stamp[32];
    char dotted[16];
    format_log_time(stamp, sizeof stamp);
    fprintf(f, "%s [%16.16s]", stamp, net_address_text(addr, dotted));
    fprintf(f, " %s ", host != nullptr ? host : "---unknown---");
    if (note != nullptr)
        fputs(note, f);
    else if (refused)
        fputs("==no permission==", f);
    fputs("\n", f);
    fclose(f);
}

static int octet(uint32_t addr, int i) { return (addr >> (8 * i)) & 0xFF; }

// The socket options of an accepted connection, from the settings of the
// moment (a session may have switched the process to blocking mode).
static void apply_socket_options(int fd, uint32_t addr) {
    if (settings.sock_bloking == 0) net_set_blocking(fd, false);
    if (settings.sock_nagle == 0) net_set_nodelay(fd, true);
    net_set_linger_off(fd);
    // The kernel keeps in flight what the client's window allows, but queues
    // little more: a client that stops reading pins about this much of unsent
    // data, and each send moves on only as data actually leaves.
    net_set_notsent_lowat(fd, UNSENT_LIMIT);
    // The writability wait before a send only says that some room is free; a
    // blocking send of a whole block to a client that stopped reading must
    // still end after wtimeout rather than hold its thread for ever.
    net_set_send_timeout(fd, settings.wtimeout);
    // Likewise a blocking receive ends after rtimeout, so it needs no
    // readiness wait before it.
    net_set_receive_timeout(fd, settings.rtimeout);
    if (settings.sock_sndbuf > 0) net_set_sndbuf(fd, settings.sock_sndbuf);
    if (settings.sock_rcvbuf > 0) net_set_rcvbuf(fd, settings.sock_rcvbuf);
    if (tracing(1))  // the sizes are asked only for the trace
        trace_client(1, addr, "buf r=%d,s=%d\n", net_get_rcvbuf(fd), net_get_sndbuf(fd));
}

[[noreturn]] static void listen_failure(const char* text) {
    report_message(text);
    end_process(1);
}

// SIGTERM and SIGINT raise the exit request and SIGHUP the restart request,
// as the control messages do. The restart request is bracketed like the
// posting command that raises it, so that with no command running its own
// command_end lets the restart go on. A stop wins over a restart under way.
static void act_on_signals(int signals) {
    if (signals & SIGNAL_STOP) {
        report_message("stop requested by signal");
        exit_requested = 1;
        return;
    }
    if (signals & SIGNAL_RELOAD) {
        report_message("restart requested by signal");
        command_begin();
        if (restart_requested == 0) {
            restart_pending = 1;
            restart_requested = 1;
        }
        command_end();
    }
}

// Refuses a connection over the host_limit: the refusal line, sent without
// waiting (a new socket's empty send buffer takes it), then the close. A
// client on the TLS port expects a handshake, not text in clear: it only
// sees the close.
static void refuse_over_limit(int fd, uint32_t addr, bool tls) {
    trace_client(1, addr, "host-limit %d.%d.%d.%d %d\n", octet(addr, 0), octet(addr, 1), octet(addr, 2),
                 octet(addr, 3), host_connection_count(addr));
    net_set_blocking(fd, false);
    if (!tls) net_send(fd, HOST_LIMIT_REPLY, sizeof HOST_LIMIT_REPLY - 1);
    net_close(fd);
}

// Whether the commands that a restart or a stop waits for have ended. A
// restart waits for the release of the semaphore by the last command_end
// (taken here, once); without a semaphore, and for a stop, the count itself
// is looked at.
static bool commands_ended(bool* released) {
    if (*released) return true;
    if (exit_requested || restart_semaphore == nullptr) return busy_count.load() == 0;
    *released = restart_semaphore->try_wait();
    return *released;
}

// The wait of a restart or a stop: up to stop_timeout seconds for running
// commands to end; then the sessions still inside one are cut, and get
// CUT_GRACE_MS to unwind. A stop goes on after that whatever is left; a
// restart never rebuilds the store under a running command, so it waits on
// for a cut command that has not yet unwound (it is held up by the disk, not
// by its client), unless a stop comes meanwhile. Signals are taken all along.
static void wait_for_commands() {
    bool released = false;
    long long deadline = steady_clock_ms() + settings.stop_timeout * 1000LL;
    bool cut = false;
    while (!commands_ended(&released)) {
        long long left = deadline - steady_clock_ms();
        if (left <= 0 && !cut) {
            int sessions = cut_busy_sessions();
            trace_server(1, "cut-sessions %d\n", sessions);
            char text[96];
            snprintf(text, sizeof text, "%d connection(s) cut: a command still ran after %d s", sessions,
                     settings.stop_timeout.load());
            report_message(text);
            cut = true;
            deadline = steady_clock_ms() + CUT_GRACE_MS;
            continue;
        }
        if (left <= 0 && exit_requested) return;
        int timeout = left > 0 ? static_cast<int>(left) : -1;
        if (wait_readable_or_signal(-1, timeout) == SIGNAL_WAIT_WOKEN) act_on_signals(take_signals());
    }
}

// The listening sockets outlive a restart that keeps their ports:
// connections that arrive while the restart waits and rebuilds queue in
// their backlogs and are served after it, instead of being refused.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
};
static Listener plain_listener;  // port:
static Listener tls_listener;    // tls_port: (none while 0)

static void stop_listening(Listener* l) {
    net_close(l->fd);
    l->fd = -1;
    l->port = 0;
}

// Listens on port with l (kept when it already listens there); -1 and no
// socket for port 0. A port that cannot be listened on ends the process.
static int listen_on(Listener* l, uint16_t port) {
    if (l->fd >= 0 && l->port == port) return l->fd;
    stop_listening(l);
    if (port == 0) return -1;
    int fd = net_socket();
    if (fd < 0) listen_failure("socket error");
    if (!net_bind_any(fd, port)) listen_failure("bind error");
    // The platform's longest queue: a burst of clients connecting at once waits
    // to be accepted instead of being turned away.
    if (!net_listen(fd, NET_MAX_BACKLOG)) listen_failure("listen error");
    // Non-blocking, so that a connection gone again between the wait and the
    // accept cannot hold the loop in accept, deaf to a stop or restart.
    // Accepted sockets do not inherit the mode.
    net_set_blocking(fd, false);
    l->fd = fd;
    l->port = port;
    return fd;
}

// A connection accepted just as a restart was requested: served after it.
struct HeldConnection {
    int fd = -1;
    uint32_t addr = 0;
    bool tls = false;
};
static HeldConnection held;

// Hands one accepted connection to a session thread, or refuses it, and
// writes its log line. tls: accepted on the TLS port.
static void serve_connection(int fd, uint32_t addr, bool tls, HandOver* handover) {
    apply_socket_options(fd, addr);
    bool refused = allowed_host_check(addr) != 0 || reject_check(addr) == 0;
    bool over_limit = !refused && !host_connection_enter(addr, settings.host_limit);

    // One reverse lookup serves the trace and the log line.
    char host[256];
    bool looked_up = false;
    bool have_host = false;
    auto lookup = [&]() {
        if (!looked_up) have_host = lookup_client_host(addr, host, sizeof host);
        looked_up = true;
        return have_host;
    };

    bool started = false;
    if (refused) {
        if (settings.show_debug) {
            if (lookup())
                trace_client(1, addr, "sorry %d.%d.%d.%d (%s)\n", octet(addr, 0), octet(addr, 1),
                             octet(addr, 2), octet(addr, 3), host);
            else
                trace_client(1, addr, "sorry %d.%d.%d.%d (--unknown--)\n", octet(addr, 0), octet(addr, 1),
                             octet(addr, 2), octet(addr, 3));
        }
        net_close(fd);
    } else if (over_limit) {
        refuse_over_limit(fd, addr, tls);
    } else {
        if (settings.show_debug) {
            int locks;
            {
                std::lock_guard<RecursiveLock> guard(store_lock);
                locks = cache_locks;
            }
            if (lookup())
                trace_client(1, addr, "hello %d.%d.%d.%d (%s),%d,%d\n", octet(addr, 0), octet(addr, 1),
                             octet(addr, 2), octet(addr, 3), host, locks, busy_count.load());
            else
                trace_client(1, addr, "hello %d.%d.%d.%d (--unknown--),%d\n", octet(addr, 0), octet(addr, 1),
                             octet(addr, 2), octet(addr, 3), locks);
        }
        handover_flag = 1;
        handover->client_addr = addr;
        handover->socket = fd;
        handover->tls = tls;
        started = start_thread(session_thread, handover, session_stack_size());
        if (!started) {
            // No thread, no session: drop the connection and do not wait
            // for a hand-over that will never happen.
            trace_client(1, addr, "thread-start-error\n");
            handover_flag = 0;
            net_close(fd);
            host_connection_leave(addr);
        }
    }

    if (settings.logfile[0] != '\0')
        write_connection_log(addr, lookup() ? host : nullptr, refused,
                             over_limit        ? HOST_LIMIT_LOG_NOTE
                             : tls && !refused ? TLS_LOG_NOTE
                                               : nullptr);

    if (started) {
        while (handover_flag) sched_yield();
    }
}

int accept_loop() {
    int listen_fd = listen_on(&plain_listener, settings.port);
    int tls_fd = listen_on(&tls_listener, settings.tls_port);
    handover_flag = 1;

    // Read by the new session thread; not reused until it clears handover_flag.
    HandOver handover;

    if (held.fd >= 0 && !exit_requested) {
        serve_connection(held.fd, held.addr, held.tls, &handover);
        held.fd = -1;
    }

    // No connection is accepted while a restart or a stop is requested: new
    // ones wait in the listening sockets' queues.
    while (!restart_requested && !exit_requested) {
        if (expire_requested) {
            trace_server(1, "go-expire\n");
            expire_requested = 0;
            expire_all();
            continue;
        }
        if (wait_readable_or_signal(listen_fd, -1, tls_fd) != SIGNAL_WAIT_READY) {
            act_on_signals(take_signals());
            continue;
        }
        // One connection from each port that has one waiting, so that
        // neither port can keep the other waiting.
        for (int from : {listen_fd, tls_fd}) {
            if (from < 0 || restart_requested || exit_requested) continue;
            uint32_t addr = 0;
            int fd = net_accept(from, &addr);
            if (fd < 0) continue;
            if (restart_requested || exit_requested) {
                held.fd = fd;
                held.addr = addr;
                held.tls = from == tls_fd;
                break;
            }
            serve_connection(fd, addr, from == tls_fd, &handover);
        }
    }

    if (!exit_requested) trace_server(1, "wait-restart\n");
    wait_for_commands();
    if (exit_requested) {
        trace_server(1, "go-exit\n");
        cache_flush_removals();
        net_close(held.fd);
        held.fd = -1;
        stop_listening(&plain_listener);
        stop_listening(&tls_listener);
        return 1;
    }
    trace_server(1, "go-restart\n");
    return 0;
}
