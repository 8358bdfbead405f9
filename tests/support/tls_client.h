// The client side of TLS for the tests and the benchmark: a handshake over a
// connected socket (right after connecting, or after STARTTLS), then sends
// and receives with time-outs. The certificate is not verified (the test
// pairs are self-signed); peer_common_name tells which one the server showed.
#pragma once

#include <cstddef>
#include <string>

struct ssl_st;

class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // The client handshake over fd (which it puts in non-blocking mode and
    // does not own), within timeout_ms; tls12_only offers TLS 1.2 alone.
    // False, with error() saying why, when it fails or times out.
    bool handshake(int fd, int timeout_ms, bool tls12_only = false);
    // Sends every byte, waiting up to timeout_ms in all; false on failure.
    bool send_all(const char* data, size_t len, int timeout_ms = 10000);
    // What arrives within timeout_ms: the count of bytes, 0 when the server
    // has closed (or reset) the connection, -1 on time-out.
    long receive(char* buf, size_t size, int timeout_ms);
    // Sends the TLS closing message (once).
    void close_notify();

    bool active() const { return ssl_ != nullptr; }
    std::string protocol() const;
    std::string cipher() const;
    std::string peer_common_name() const;
    const std::string& error() const { return error_; }

private:
    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    bool closed_ = false;
    std::string error_;
};

// The first flight of a real TLS client: its ClientHello record(s), as the
// library writes them, for tests that send a handshake's start by hand.
std::string client_hello();
