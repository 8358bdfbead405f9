// TLS on a session: the handshake of a connection accepted on the TLS port,
// the upgrade that STARTTLS asks for, and what a connection may do with or
// without TLS. Commands reach TLS only through these.
#pragma once

#include "connection/replies.h"

struct Session;

// Whether the session's bytes go through TLS.
bool session_uses_tls(const Session* s);
// Whether a session in clear is offered STARTTLS: the settings offer it and
// a certificate is in use.
bool starttls_offered(const Session* s);
// Whether AUTHINFO is accepted on this connection: with TLS, from this
// machine (127.0.0.1), or when the settings do not insist on TLS for it.
bool authinfo_allowed(const Session* s);

// The handshake of a connection accepted on the TLS port, before the
// greeting, within tls_handshake_timeout. A connection that does not complete it ends.
void start_implicit_tls(Session* s);

// STARTTLS once accepted: makes the TLS session, sends reply (the go-ahead),
// drops the input not yet read (bytes sent behind the command, before the
// handshake, are never run as commands), and runs the handshake within
// tls_handshake_timeout. Returns false, with nothing sent, when TLS cannot be started (no
// certificate in use); a handshake that fails ends the session.
bool start_tls(Session* s, Reply reply);
