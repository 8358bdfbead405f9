// The session thread: sets up one connection's Session, greets, reads
// command lines and dispatches each through the command table
// (commands/commands.h). It answers only what belongs to no command: the
// authentication prompt and an unknown command.
#include "connection/session_thread.h"

#include <alloca.h>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/host_count.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "commands/commands.h"
#include "connection/input.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/running_command.h"
#include "connection/session.h"
#include "connection/session_registry.h"
#include "connection/session_tls.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "store/header_cache.h"

namespace {

constexpr int SESSION_FRAMES = 12288;  // the session's own frames besides its buffers
constexpr int TLS_FRAMES = 32768;      // the TLS library's frames (handshake, a send's record)

bool settings_changed(const Session* s) {
    return s->generation != settings_generation || restart_requested || exit_requested;
}

// Leaves when the server restarts or stops, or restarted while this session
// waited for input: its next line must not be served from the rebuilt store.
void check_generation(Session* s, const char* trace_format) {
    if (!settings_changed(s)) return;
    if (restart_requested)
        trace_client(1, s->client_addr, trace_format, s->generation, settings_generation.load(),
                     restart_requested.load(), exit_requested.load());
    disconnect(s);
}

void send_greeting(Session* s) {
    if (settings.show_cache) {
        const CacheCounters c = cache_counters();
        print_output(s, GREETING_WITH_CACHE, c.first, c.second, c.hits, c.fails, c.pins);
    } else {
        write_reply(s, REPLY_GREETING);
    }
}

// Serves command lines until QUIT or an overlong line; every other end is a
// disconnect, which unwinds past this loop.
void command_loop(Session* s, bool prompt) {
    for (;;) {
        if (restart_requested || exit_requested) {
            trace_client(1, s->client_addr, "chkreq %d,%d\n", restart_requested.load(),
                         exit_requested.load());
            disconnect(s);
        }
        int length = read_line(s->line, s);
        if (length < 0) return;
        check_generation(s, "chk %d/%d,%d,%d\n");
        if (settings.show_debug >= 1 && settings.show_debug <= 9)
            trace_client(1, s->client_addr, "in  <%.*s>\n", length - 2, s->line);
        if (s->line[0] == '\r' || s->line[0] == ' ') continue;

        RunningCommand running(s);
        check_generation(s, "chk0 %d/%d,%d,%d\n");

        if (prompt) {
            // Only the first command line is answered with the prompt; group
            // access decides the rest.
            prompt = false;
            send_reply(s, REPLY_AUTH_REQUIRED);
        } else if (const Command* command = find_command(s->line)) {
            command->handler(s);
            if (command->ends_session) return;
        } else {
            send_reply(s, REPLY_WHAT);
        }
    }
}

// The normal end, after QUIT or an overlong line.
void end_session(Session* s) {
    close_session(s);
    if (!settings.show_debug) return;

    int pins = cache_counters().pins;
    char host[256];
    char tail[32];
    bool named = lookup_client_host(s->client_addr, host, sizeof host);
    snprintf(tail, sizeof tail, named ? ", %d,%d" : ",%d,%d", pins, busy_count.load());
    trace_peer(s->client_addr, "bye", named ? host : nullptr, tail);
}

bool usable_buffer_size(int size) { return size >= 1 && size <= MAX_BUFF_SIZE; }

int rounded_to_4(int size) { return (size + 3) & ~3; }

}  // namespace

void session_thread(void* arg) {
    Session session{};
    Session* s = &session;
    const HandOver* handover = static_cast<const HandOver*>(arg);
    s->socket = handover->socket;
    s->client_addr = handover->client_addr;
    PlainTransport plain(s->socket);
    s->transport = &plain;
    s->generation = settings_generation;
    // The buffer sizes are taken before the accept loop may go on: once it
    // does, a restart may change the settings this thread's stack was sized for.
    s->in_buff_size = settings.in_buff_size;
    s->out_buff_size = settings.out_buff_size;
    s->auth_user = -1;
    s->auth_state = -1;
    s->current_group = -1;
    s->current_article = 0;
    const bool implicit_tls = handover->tls;
    SessionRegistration registration(s);  // before the accept loop may go on to a restart
    handover_flag = 0;

    try {
        if (!usable_buffer_size(s->in_buff_size) || !usable_buffer_size(s->out_buff_size)) {
            fputs("panic: no memmory alloca\n", stderr);
            disconnect(s);
        }
        s->in_buf = static_cast<char*>(alloca(rounded_to_4(s->in_buff_size)));
        s->out_buf = static_cast<char*>(alloca(rounded_to_4(s->out_buff_size)));

        if (s->client_addr.is_loopback()) {
            s->local_priority = settings.local_priority;
            if (s->local_priority != 0) set_priority(s->local_priority);
        } else {
            s->local_priority = 0;
        }
        s->io_priority = settings.io_priority;

        if (implicit_tls) start_implicit_tls(s);
        send_greeting(s);
        bool prompt = (settings.req_pass & 1) != 0;
        flush_output(s);

        command_loop(s, prompt);
        end_session(s);
    } catch (const SessionEnd&) {
        // disconnect has closed the connection; what the handlers held was
        // given back as the exception passed their frames.
    }
    host_connection_leave(s->client_addr);
}

unsigned long session_stack_size() {
    unsigned long in = (unsigned long)rounded_to_4(settings.in_buff_size);
    unsigned long out = (unsigned long)rounded_to_4(settings.out_buff_size);
    unsigned long size = in + out + SESSION_FRAMES + THREAD_STACK_HEADROOM;
    if (settings.overlap_io) size += 2 * out;  // asynchronous ARTICLE reads into two blocks
    if (tls_configured()) size += TLS_FRAMES;
    return size;
}
