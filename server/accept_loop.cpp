// The accept loop: the listening sockets (each address of the plain port and
// of the TLS port), per-connection options and host checks, the connection log, and the hand-over to a
// session thread. It also carries out the requests raised by control messages: expire, restart, exit.
#include "server/accept_loop.h"

#include <sched.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/host_count.h"
#include "base/log_file.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "connection/access.h"
#include "connection/replies.h"
#include "connection/session_thread.h"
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

// The connection log's notes on a connection refused over host_limit and
// over max_connections.
const char HOST_LIMIT_LOG_NOTE[] = "==host limit==";
const char MAX_CONNECTIONS_LOG_NOTE[] = "==max connections==";
// The connection log's note on a connection accepted on the TLS port.
const char TLS_LOG_NOTE[] = "==tls==";

// Unsent bytes the kernel queues per connection at most (TCP_NOTSENT_LOWAT).
constexpr int UNSENT_LIMIT = 128 * 1024;

// How long sessions cut at the end of a stop or restart wait get to unwind
// (their failure paths remove what a cut post had written).
constexpr int CUT_GRACE_MS = 2000;

void write_connection_log(const ClientAddress& addr, const char* host, bool refused, const char* note) {
    FILE* f = open_log();
    if (f == nullptr) return;
    char stamp[32];
    char text[CLIENT_ADDRESS_TEXT];
    format_log_time(stamp, sizeof stamp);
    // An IPv4 address fills a field of 16 characters; an IPv6 one, up to 39
    // characters long, widens it rather than being cut.
    fprintf(f, addr.is_v4() ? "%s [%16.16s]" : "%s [%16s]", stamp, client_address_text(addr, text));
    fprintf(f, " %s ", host != nullptr ? host : "---unknown---");
    if (note != nullptr)
        fputs(note, f);
    else if (refused)
        fputs("==no permission==", f);
    fputs("\n", f);
    fclose(f);
}

// The socket options of an accepted connection, from the settings of the
// moment (a session may have switched the process to blocking mode).
static void apply_socket_options(int fd, const ClientAddress& addr) {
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

// A listening socket that could not be opened: the failing step, where, and
// the system's reason ("bind error 127.0.0.1 port 119: Permission denied").
[[noreturn]] static void listen_failure_at(const char* step, const NetAddress& address, uint16_t port,
                                           int error) {
    char where[NET_IP_TEXT_SIZE];
    char text[200];
    snprintf(text, sizeof text, "%s %s port %u: %s", step, net_ip_text(address, where), port,
             net_error_text(error));
    listen_failure(text);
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

// Refuses a connection over host_limit or max_connections: the refusal line
// (a temporary one, so a newsreader shows it and tries again later instead
// of taking the close for a network fault), sent without waiting (a new
// socket's empty send buffer takes it), then the close. A client on the TLS
// port expects a handshake, not text in clear: it only sees the close. The
// trace names the limit, the address and the count that was full (the
// address's or the total), and the connections refused so far.
static void refuse_over_limit(int fd, const ClientAddress& addr, bool tls, bool host_limit) {
    char text[CLIENT_ADDRESS_TEXT];
    trace_client(1, addr, "%s %s %d, %lu refused\n", host_limit ? "host-limit" : "max-connections",
                 client_address_text(addr, text),
                 host_limit ? host_connection_count(addr) : live_connection_count(), refused_connection_count());
    net_set_blocking(fd, false);
    if (!tls) {
        const char* text = reply_text(REPLY_HOST_LIMIT);
        net_send(fd, text, strlen(text));
    }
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

// The listening sockets outlive a restart that keeps their addresses and
// ports: connections that arrive while the restart waits and rebuilds queue
// in their backlogs and are served after it, instead of being refused.
struct Listener {
    int fd = -1;
    NetAddress address{};  // the address asked for (where a fallback bound it may differ)
    bool v6_only = false;  // an IPv6 socket that takes no IPv4 connections
    uint16_t port = 0;
    bool tls = false;  // on the TLS port

    bool same_place(const Listener& o) const {
        return memcmp(address.bytes, o.address.bytes, 16) == 0 && v6_only == o.v6_only && port == o.port;
    }
};
static std::vector<Listener> listeners;

// Opens a socket for l bound to address and l's port, and listens on it;
// true with l->fd set. False, with nothing open, the failing step's message
// in *step and the system's error code in *error otherwise.
static bool open_listener(Listener* l, const NetAddress& address, const char** step, int* error) {
    int fd = net_socket_for(address, l->v6_only);
    *step = "socket error";
    *error = net_last_error();
    if (fd < 0) return false;
    *step = "bind error";
    bool ok = net_bind(fd, address, l->port);
    if (ok) {
        *step = "listen error";
        // The platform's longest queue: a burst of clients connecting at once
        // waits to be accepted instead of being turned away.
        ok = net_listen(fd, NET_MAX_BACKLOG);
    }
    if (!ok) {
        *error = net_last_error();
        net_close(fd);
        return false;
    }
    // Non-blocking, so that a connection gone again between the wait and the
    // accept cannot hold the loop in accept, deaf to a stop or restart.
    // Accepted sockets do not inherit the mode.
    net_set_blocking(fd, false);
    l->fd = fd;
    return true;
}

// Where to listen on port: each listen: address (an IPv6 one for IPv6 only,
// so that "listen: ::" leaves IPv4 out), or without listen: lines one IPv6
// socket that takes IPv4 connections too.
static void add_places(std::vector<Listener>* wanted, uint16_t port, bool tls) {
    if (port == 0) return;
    if (settings.listen_count < 0) {
        Listener l;  // the IPv6 wildcard, ::
        l.port = port;
        l.tls = tls;
        wanted->push_back(l);
        return;
    }
    for (int i = 0; i < settings.listen_count; i++) {
        Listener l;
        l.address = settings.listen_addresses[i];
        l.v6_only = !net_is_mapped_v4(l.address);
        l.port = port;
        l.tls = tls;
        wanted->push_back(l);
    }
}

// Opens a default listener; on a system without IPv6 the IPv4 wildcard
// takes the place of the dual-stack one. A failure ends the process.
static void open_or_fail(Listener* l) {
    const char* step;
    int error;
    if (open_listener(l, l->address, &step, &error)) return;
    bool dual_stack = settings.listen_count < 0;
    if (dual_stack && net_no_ipv6_error(error)) {
        trace_server(1, "no-ipv6 %d ipv4-only %d\n", error, l->port);
        if (open_listener(l, net_map_v4(0), &step, &error)) return;
        listen_failure_at(step, net_map_v4(0), l->port, error);
    }
    listen_failure_at(step, l->address, l->port, error);
}

// Makes the listening sockets those that the settings ask for: keeps each
// socket whose place is still wanted, closes the others, opens the missing
// ones. A place that cannot be listened on ends the process; so do listen:
// lines that named no usable address.
static void update_listeners() {
    if (settings.listen_count == 0) listen_failure("listen: names no address to listen on");
    std::vector<Listener> wanted;
    add_places(&wanted, settings.port, false);
    add_places(&wanted, static_cast<uint16_t>(settings.tls_port.load()), true);
    for (Listener& l : listeners) {
        bool still = false;
        for (Listener& w : wanted)
            if (w.fd < 0 && w.same_place(l) && w.tls == l.tls) {
                w.fd = l.fd;
                still = true;
                break;
            }
        if (!still) net_close(l.fd);
    }
    for (Listener& w : wanted)
        if (w.fd < 0) open_or_fail(&w);
    listeners = std::move(wanted);
}

static void stop_listening() {
    for (Listener& l : listeners) net_close(l.fd);
    listeners.clear();
}

// A connection accepted just as a restart was requested: served after it.
struct HeldConnection {
    int fd = -1;
    ClientAddress addr{};
    bool tls = false;
};
static HeldConnection held;

// What the host checks decide for a new connection.
enum class Admission { refused, over_host_limit, over_max_connections, admitted };

// The admission step: refused unless allowed_hosts passes the address and
// reject_list does not hold it; then over host_limit or max_connections, or
// admitted and counted in (the session counts it out when it ends). The
// server's own machine is held to max_connections only: local tools, feeders
// and benchmarks open many connections at once.
static Admission admit(const ClientAddress& addr) {
    if (allowed_host_check(addr) != 0 || reject_check(addr) == 0) return Admission::refused;
    const int host_limit = addr.is_loopback() ? 0 : settings.host_limit.load();
    switch (host_connection_enter(addr, host_limit, settings.max_connections)) {
    case HostEntry::over_host_limit: return Admission::over_host_limit;
    case HostEntry::over_max_connections: return Admission::over_max_connections;
    case HostEntry::entered: break;
    }
    return Admission::admitted;
}

// The client's host name, looked up at most once: one reverse lookup serves
// the trace and the log line.
class PeerHost {
public:
    explicit PeerHost(const ClientAddress& addr) : addr_(addr) {}
    // The name, or null when there is none.
    const char* name() {
        if (!looked_up_) found_ = lookup_client_host(addr_, name_, sizeof name_);
        looked_up_ = true;
        return found_ ? name_ : nullptr;
    }

private:
    ClientAddress addr_;
    bool looked_up_ = false;
    bool found_ = false;
    char name_[256];
};

// The hello trace of an admitted connection: the cache's pinned entries, and
// busy_count after a host name.
static void trace_hello(const ClientAddress& addr, PeerHost* host) {
    int locks = cache_counters().pins;
    const char* name = host->name();
    char tail[32];
    if (name != nullptr)
        snprintf(tail, sizeof tail, ",%d,%d", locks, busy_count.load());
    else
        snprintf(tail, sizeof tail, ",%d", locks);
    trace_peer(addr, "hello", name, tail);
}

// Starts the session thread of an admitted connection; false, with the
// connection dropped and counted out, when no thread can be had.
static bool start_session(int fd, const ClientAddress& addr, bool tls, HandOver* handover) {
    handover_flag = 1;
    handover->client_addr = addr;
    handover->socket = fd;
    handover->tls = tls;
    if (start_thread(session_thread, handover, session_stack_size())) return true;
    // No thread, no session: do not wait for a hand-over that will never happen.
    trace_client(1, addr, "thread-start-error\n");
    handover_flag = 0;
    net_close(fd);
    host_connection_leave(addr);
    return false;
}

// Hands one accepted connection to a session thread, or refuses it, and
// writes its log line. tls: accepted on the TLS port.
static void serve_connection(int fd, const ClientAddress& addr, bool tls, HandOver* handover) {
    apply_socket_options(fd, addr);
    const Admission admission = admit(addr);
    PeerHost host(addr);

    bool started = false;
    switch (admission) {
    case Admission::refused:
        if (settings.show_debug) trace_peer(addr, "sorry", host.name(), "");
        net_close(fd);
        break;
    case Admission::over_host_limit: refuse_over_limit(fd, addr, tls, true); break;
    case Admission::over_max_connections: refuse_over_limit(fd, addr, tls, false); break;
    case Admission::admitted:
        if (settings.show_debug) trace_hello(addr, &host);
        started = start_session(fd, addr, tls, handover);
        break;
    }

    if (settings.logfile[0] != '\0') {
        const bool refused = admission == Admission::refused;
        write_connection_log(addr, host.name(), refused,
                             admission == Admission::over_host_limit        ? HOST_LIMIT_LOG_NOTE
                             : admission == Admission::over_max_connections ? MAX_CONNECTIONS_LOG_NOTE
                             : tls && !refused                              ? TLS_LOG_NOTE
                                                                            : nullptr);
    }

    if (started) {
        while (handover_flag) sched_yield();
    }
}

int accept_loop() {
    update_listeners();
    handover_flag = 1;

    // Read by the new session thread; not reused until it clears handover_flag.
    HandOver handover;

    if (held.fd >= 0 && !exit_requested) {
        serve_connection(held.fd, held.addr, held.tls, &handover);
        held.fd = -1;
    }

    std::vector<int> fds;
    for (const Listener& l : listeners) fds.push_back(l.fd);

    // No connection is accepted while a restart or a stop is requested: new
    // ones wait in the listening sockets' queues.
    while (!restart_requested && !exit_requested) {
        if (expire_requested) {
            trace_server(1, "go-expire\n");
            expire_requested = 0;
            expire_all();
            continue;
        }
        if (wait_readable_or_signal(fds.data(), static_cast<int>(fds.size()), -1) != SIGNAL_WAIT_READY) {
            act_on_signals(take_signals());
            continue;
        }
        // One connection from each socket that has one waiting, so that
        // neither port nor address can keep the others waiting.
        for (const Listener& l : listeners) {
            if (restart_requested || exit_requested) break;
            NetAddress peer;
            int fd = net_accept(l.fd, &peer);
            if (fd < 0) continue;
            const ClientAddress addr = ClientAddress::from_net(peer);
            if (restart_requested || exit_requested) {
                held.fd = fd;
                held.addr = addr;
                held.tls = l.tls;
                break;
            }
            serve_connection(fd, addr, l.tls, &handover);
        }
    }

    if (!exit_requested) trace_server(1, "wait-restart\n");
    wait_for_commands();
    if (exit_requested) {
        trace_server(1, "go-exit\n");
        cache_flush_removals();
        net_close(held.fd);
        held.fd = -1;
        stop_listening();
        return 1;
    }
    trace_server(1, "go-restart\n");
    return 0;
}
