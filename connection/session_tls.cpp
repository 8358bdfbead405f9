// TLS on a session: the two ways a connection comes to TLS (a handshake
// first on the TLS port, or STARTTLS on the plain port), each traced with the
// protocol and cipher it got.
#include "connection/session_tls.h"

#include "base/settings.h"
#include "base/trace.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "connection/tls_transport.h"
#include "platform/net.h"
#include "platform/tls.h"

namespace {

// Bytes behind STARTTLS dropped at most; what still follows then fails the
// handshake.
constexpr size_t MAX_DISCARDED_BEFORE_TLS = 1 << 20;

bool from_this_machine(const Session* s) { return s->client_addr.is_loopback(); }

// Runs the handshake on a session whose TLS state is set; what opened it
// (what: "tls" or "starttls") is traced with the result. The whole handshake
// must end within tls_handshake_timeout seconds, however its bytes trickle
// in; the session ends when it fails or runs out of time.
void handshake(Session* s, TlsSession* tls, const char* what) {
    int result = tls_handshake(tls, settings.tls_handshake_timeout);
    if (result != 1) {
        trace_client(1, s->client_addr, "%s-handshake-%s %s\n", what, result == 0 ? "time-out" : "error",
                     tls_failure(tls));
        disconnect(s);
    }
    trace_client(1, s->client_addr, "%s %s %s\n", what, tls_protocol(tls), tls_cipher(tls));
}

// Swaps the session's transport for TLS over its socket (the handshake still
// to run), or the session ends. The TLS session it returns lives as long as
// the session.
TlsSession* use_tls_transport(Session* s) {
    TlsSession* tls = tls_session_new(s->socket);
    if (tls == nullptr) {
        trace_client(1, s->client_addr, "tls-unavailable\n");
        disconnect(s);
    }
    s->upgraded = std::make_unique<TlsTransport>(s->socket, tls);
    s->transport = s->upgraded.get();
    return tls;
}

}  // namespace

bool session_uses_tls(const Session* s) { return s->transport->secure(); }

bool starttls_offered(const Session* s) {
    return !s->transport->secure() && settings.starttls != 0 && tls_ready();
}

bool authinfo_allowed(const Session* s) {
    return settings.tls_auth_only == 0 || s->transport->secure() || from_this_machine(s);
}

void start_implicit_tls(Session* s) { handshake(s, use_tls_transport(s), "tls"); }

bool start_tls(Session* s, Reply reply) {
    if (!tls_ready()) return false;
    // Whatever came behind the command was sent in clear, where anyone on the
    // path may have put it: the rest of the input buffer, and what waits in
    // the socket beyond it, is dropped before the go-ahead. A client that
    // keeps to the protocol sends its handshake only after the go-ahead, so
    // nothing of it can be lost here.
    s->in_pos = s->in_len;
    size_t dropped = net_discard_received(s->socket, MAX_DISCARDED_BEFORE_TLS);
    if (dropped > 0) trace_client(1, s->client_addr, "starttls-dropped %zu\n", dropped);
    // The go-ahead leaves in clear, before the session has its TLS state.
    send_reply(s, reply);
    handshake(s, use_tls_transport(s), "starttls");
    return true;
}
