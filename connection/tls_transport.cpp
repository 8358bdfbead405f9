// TLS as a session's transport: every receive and send goes through the TLS
// session, which may itself need to send while receiving and the other way
// round.
#include "connection/tls_transport.h"

#include <cerrno>

#include "platform/clock.h"
#include "platform/tls.h"

TlsTransport::~TlsTransport() { tls_session_free(tls_); }

// On a non-blocking socket, a record that has come only in part (or a receive
// that must first send) is waited for here, in the direction the TLS session
// asks for, within wait_ms. While a line's clock runs, the TLS layer itself
// stops waiting at its end, also on a blocking socket, whose own time-out
// would restart with every byte of a record sent slowly.
long TlsTransport::read(char* buf, size_t size, long long wait_ms, bool line_clock, bool blocking) {
    const long long deadline = steady_clock_ms() + wait_ms;
    tls_set_receive_deadline(tls_, line_clock ? deadline : 0);
    for (;;) {
        long got = tls_recv(tls_, buf, size);
        if (got >= 0 || net_last_error() != net_would_block_code() || blocking) {
            tls_set_receive_deadline(tls_, 0);
            return got;
        }
        long long left = deadline - steady_clock_ms();
        if (left <= 0) break;
        int ready = tls_waits_to_write(tls_) ? net_wait_writable_ms(socket_, left)
                                             : net_wait_readable_ms(socket_, left);
        if (ready != 1) break;
    }
    tls_set_receive_deadline(tls_, 0);
    errno = net_would_block_code();
    return -1;
}

long TlsTransport::write(const NetPiece* pieces, int count) {
    return count == 1 ? tls_send(tls_, pieces[0].data, pieces[0].length)
                      : tls_send_pieces(tls_, pieces, count);
}

// A record may leave in several parts within one send: the deadline bounds
// each part, not only the send.
void TlsTransport::set_write_deadline(long long deadline) { tls_set_send_deadline(tls_, deadline); }

// A send that could not go on because TLS must first receive waits for the
// socket to become readable.
int TlsTransport::wait(long long ms, bool after_would_block) {
    bool for_reading = after_would_block && !tls_waits_to_write(tls_);
    return for_reading ? net_wait_readable_ms(socket_, ms) : net_wait_writable_ms(socket_, ms);
}

// Decrypted bytes that a readiness wait on the socket would not see.
bool TlsTransport::has_pending_input() const { return tls_has_pending(tls_); }

// The closing message goes only if the socket takes it now: a client that
// stopped reading must not hold up the end.
void TlsTransport::close() {
    if (tls_ == nullptr) return;
    net_set_blocking(socket_, false);
    tls_close(tls_);
    tls_session_free(tls_);
    tls_ = nullptr;
}
