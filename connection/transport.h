// How a session's bytes come and go: the socket in clear, or TLS over it.
// Input, output and the session thread use only this interface and never ask
// which one they have; STARTTLS swaps the plain transport for a TLS one.
#pragma once

#include <cstddef>

#include "platform/net.h"

class Transport {
public:
    explicit Transport(int socket) : socket_(socket) {}
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // One receive of at most size bytes, with net_recv's result. A transport
    // that must wait inside a receive (a TLS record come only in part) waits
    // at most wait_ms, and on a blocking socket only while a line's clock
    // runs (line_clock), which the socket's own time-out cannot bound.
    virtual long read(char* buf, size_t size, long long wait_ms, bool line_clock, bool blocking) = 0;
    // One send of the pieces (1..3), with net_send_pieces's result.
    virtual long write(const NetPiece* pieces, int count) = 0;
    // Until cleared (0), every write must end by deadline (steady clock, ms),
    // also when the transport needs several socket sends for one write.
    virtual void set_write_deadline(long long deadline) { (void)deadline; }
    // Waits at most ms until a write may go on; after_would_block: the last
    // write could take nothing (TLS may then wait to receive first). Result
    // as net_wait_writable_ms.
    virtual int wait(long long ms, bool after_would_block) {
        (void)after_would_block;
        return net_wait_writable_ms(socket_, ms);
    }
    // Input already received that the next read returns without waiting.
    virtual bool has_pending_input() const { return false; }
    // Whether a read that failed with the would-block code had waited its
    // time inside the transport (a time-out, not an empty socket).
    virtual bool read_waits() const { return false; }
    // Ends the transport's own use of the connection; the caller then closes
    // the socket.
    virtual void close() {}
    // Whether the bytes are encrypted.
    virtual bool secure() const { return false; }

protected:
    int socket_;
};

// The socket in clear.
class PlainTransport final : public Transport {
public:
    explicit PlainTransport(int socket) : Transport(socket) {}
    long read(char* buf, size_t size, long long, bool, bool) override { return net_recv(socket_, buf, size); }
    long write(const NetPiece* pieces, int count) override {
        return count == 1 ? net_send(socket_, pieces[0].data, pieces[0].length)
                          : net_send_pieces(socket_, pieces, count);
    }
};
