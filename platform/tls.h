// TLS for connections: the server's certificate and key, loaded into a
// context that new sessions take, and per connection a TLS session over the
// socket whose send and receive calls follow platform/net.h's conventions, so
// the connection layer can use either per session. Only tls.cpp includes the
// TLS library's headers.
#pragma once

#include <cstddef>

#include "platform/net.h"

// What a look at a certificate and key pair found.
struct TlsPairFacts {
    long days_left;      // whole days until the certificate expires; negative once it has
    char subject[256];   // the certificate's subject, one line
    char not_after[32];  // its expiry, "YYYY-MM-DD HH:MM:SS UTC"
};

// Loads the PEM certificate (with its chain) at cert_path and the PEM private
// key at key_path exactly as tls_use_pair does, without putting them to use:
// both files readable, the key that of the certificate, the certificate valid
// now. facts (when given) is filled whenever the certificate itself could be
// read, also when the pair fails for another reason. Returns false, with one
// line saying why in why, when the server could not use the pair.
bool tls_check_pair(const char* cert_path, const char* key_path, TlsPairFacts* facts, char* why,
                    size_t why_size);

// Loads the pair (as tls_check_pair) into a new server context, TLS 1.2 at
// least, the library's default ciphers, no renegotiation, and makes it the
// one that sessions created from now on use. Sessions already running keep
// the context they were created with until they end. On failure the context
// in use (if any) stays, and why says what was wrong with the new pair.
// facts as in tls_check_pair.
bool tls_use_pair(const char* cert_path, const char* key_path, TlsPairFacts* facts, char* why,
                  size_t why_size);
// Sessions created from now on get no TLS; running ones go on.
void tls_forget_pair();
// Whether a pair is in use, so that tls_session_new can succeed.
bool tls_ready();

// One connection's TLS state. Does not own its socket.
struct TlsSession;

// A server-side TLS session over the connected socket fd, with the context in
// use now. Null when no pair is in use or memory is short.
TlsSession* tls_session_new(int fd);
// Frees the session (null is fine); the socket stays open.
void tls_session_free(TlsSession* t);

// Runs the server side of the handshake, all of it within seconds, on a
// blocking socket (with or without its send and receive time-outs) as on a
// non-blocking one; the socket's mode is the same afterwards. Returns 1 when
// the handshake is done, 0 when the time ran out, -1 when it failed (what
// came was not TLS, the peer closed, no common protocol or cipher, ...;
// tls_failure says which).
int tls_handshake(TlsSession* t, int seconds);

// One send and one receive, with net_send's and net_recv's results: the
// count of bytes, 0 from tls_recv when the peer has closed (with or without
// the TLS closing message), -1 on failure with net_last_error() telling why:
// net_would_block_code() when the socket could take or give nothing now (a
// non-blocking socket, or a blocking one whose time-out ran out), the
// system's code of a socket failure, EPROTO for a TLS protocol failure.
// tls_send may take fewer bytes than offered, as send does; after a
// would-block it must be called again with the same bytes (from the same
// offset, their address may differ) before any others. A length of 0 sends
// nothing and returns 0.
long tls_send(TlsSession* t, const void* data, size_t len);
// tls_send of the pieces in order (net_send_pieces's result): small leading
// pieces are joined into one record, so a status line and the text behind it
// leave together.
long tls_send_pieces(TlsSession* t, const NetPiece* pieces, int count);
long tls_recv(TlsSession* t, void* buf, size_t len);

// Until cleared (0), what the session writes to its socket must be written
// by steady_ms (the time of platform/clock.h's steady_clock_ms): a send that
// could not finish by then fails with the would-block code, also on a
// blocking socket whose own time-out is longer, and also when the socket
// takes a record in several parts (which one send of the socket's own could
// not bound).
void tls_set_send_deadline(TlsSession* t, long long steady_ms);
// The same for what the session reads from its socket (0 clears it): a
// receive that has no whole record by steady_ms fails with the would-block
// code, however the record's bytes trickle in.
void tls_set_receive_deadline(TlsSession* t, long long steady_ms);

// After a send or receive that failed with the would-block code: true when
// the session waits for the socket to become writable, false when readable
// (a receive may have to send, and a send to receive, inside TLS).
bool tls_waits_to_write(const TlsSession* t);
// True when received data waits inside the session, which a readiness wait on
// the socket would not see: the next tls_recv returns it without waiting.
bool tls_has_pending(const TlsSession* t);

// Sends the TLS closing message once, without waiting for the peer's; the
// caller then closes the socket.
void tls_close(TlsSession* t);

// The protocol version ("TLSv1.3") and cipher of a completed handshake, for
// traces and the connection log.
const char* tls_protocol(const TlsSession* t);
const char* tls_cipher(const TlsSession* t);
// Why the last handshake, send or receive failed, one short line.
const char* tls_failure(const TlsSession* t);
