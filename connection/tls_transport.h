// TLS over the connection's socket, as a session's transport.
#pragma once

#include "connection/transport.h"

struct TlsSession;

class TlsTransport final : public Transport {
public:
    // Takes over tls, a TLS session over socket (freed with the transport).
    TlsTransport(int socket, TlsSession* tls) : Transport(socket), tls_(tls) {}
    ~TlsTransport() override;

    long read(char* buf, size_t size, long long wait_ms, bool line_clock, bool blocking) override;
    long write(const NetPiece* pieces, int count) override;
    void set_write_deadline(long long deadline) override;
    int wait(long long ms, bool after_would_block) override;
    bool has_pending_input() const override;
    bool read_waits() const override { return true; }
    void close() override;
    bool secure() const override { return true; }

    // The TLS session, for the handshake and what it agreed on.
    TlsSession* tls() const { return tls_; }

private:
    TlsSession* tls_;
};
