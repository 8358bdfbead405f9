// TLS client over a non-blocking socket: each call loops on the library's
// want-read / want-write answers with poll, within its time-out.
#include "tests/support/tls_client.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace {

// A TLS client for the tests, on a socket it does not own. handshake, send_all and receive each
// repeat their OpenSSL call; on a want-read or want-write answer they poll the socket in that
// direction for the time left before a deadline fixed when the call began. All clients share one
// SSL_CTX made on first use, whose setup also ignores SIGPIPE. Until a handshake succeeds ssl_ is
// null, and send_all and receive return false or 0. client_hello stands apart: it runs a handshake
// into memory buffers to capture the first flight.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One context for every client of the process (making one is costly).
SSL_CTX* client_context() {
    // A function-local static is initialized only once, even with several threads.
    static SSL_CTX* ctx = [] {
        // The library writes to the socket with write(): a server that has
        // gone must give an error, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c) {
            // Any server certificate is accepted; peer_common_name only reports which one was
            // shown.
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
            // Partial writes let SSL_write return a count for part of the data, which send_all
            // adds to done; the moving-buffer mode lets a retry pass data + done at a different
            // address.
            SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
        return c;
    }();
    return ctx;
}

std::string library_error(const char* what) {
    // Only the earliest queued error is reported; the rest of the queue is cleared.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return std::string(what) + ": " + (reason ? reason : "no TLS error queued");
}

}  // namespace

TlsClient::~TlsClient() { SSL_free(ssl_); }

bool TlsClient::handshake(int fd, int timeout_ms, bool tls12_only) {
    // A second handshake frees the earlier session first.
    SSL_free(ssl_);
    ssl_ = nullptr;
    fd_ = fd;
    closed_ = false;
    SSL_CTX* ctx = client_context();
    if (!ctx || !(ssl_ = SSL_new(ctx))) {
        error_ = "no TLS client";
        return false;
    }
    if (tls12_only) SSL_set_max_proto_version(ssl_, TLS1_2_VERSION);
    // Non-blocking, so SSL_connect answers want-read or want-write instead of waiting past the
    // deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    SSL_set_fd(ssl_, fd);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Clearing the queue lets SSL_get_error judge this call alone.
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        long long left = deadline - now_ms();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left <= 0) {
            error_ = left <= 0 ? "handshake timed out" : library_error("handshake");
            SSL_free(ssl_);
            ssl_ = nullptr;
            return false;
        }
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // The poll result is not checked: the next pass retries, and the deadline test ends the
        // loop.
        poll(&p, 1, static_cast<int>(left));
    }
}

bool TlsClient::send_all(const char* data, size_t len, int timeout_ms) {
    if (!ssl_) return false;
    long long deadline = now_ms() + timeout_ms;
    size_t done = 0;
    while (done < len) {
        ERR_clear_error();
        size_t rest = len - done;
        // SSL_write takes an int length, so at most INT_MAX bytes go per call.
        int n = SSL_write(ssl_, data + done, rest > INT_MAX ? INT_MAX : static_cast<int>(rest));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        long long left = deadline - now_ms();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left <= 0) {
            error_ = left <= 0 ? "send timed out" : library_error("send");
            return false;
        }
        pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

long TlsClient::receive(char* buf, size_t size, int timeout_ms) {
    if (!ssl_) return 0;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, size > INT_MAX ? INT_MAX : static_cast<int>(size));
        if (n > 0) return n;
        int e = SSL_get_error(ssl_, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            // A clean close from the server (ZERO_RETURN) leaves error_ unchanged.
            if (e != SSL_ERROR_ZERO_RETURN) error_ = library_error("receive");
            return 0;  // closed, cut or reset: the connection is over either way
        }
        long long left = deadline - now_ms();
        if (left <= 0) return -1;
        pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // poll returning 0 means nothing became ready before the deadline.
        if (poll(&p, 1, static_cast<int>(left)) == 0) return -1;
    }
}

void TlsClient::close_notify() {
    if (!ssl_ || closed_) return;
    // closed_ is reset only by handshake, so each session sends its closing message once.
    closed_ = true;
    ERR_clear_error();
    // The result is ignored and the call is not repeated, so the server's own closing message is
    // not waited for.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TlsClient::protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string TlsClient::cipher() const {
    const char* name = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
    return name ? name : "";
}

std::string TlsClient::peer_common_name() const {
    if (!ssl_) return "";
    // get1 takes a reference, released by X509_free below.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    char cn[256] = "";
    // Longer names are cut to 255 characters.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
}

std::string client_hello() {
    std::string out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    if (ssl) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* sent = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, sent);
        SSL_set_tlsext_host_name(ssl, "localhost");
        // With in empty, SSL_connect stops for the server's reply after writing the hello into
        // sent.
        SSL_connect(ssl);  // wants the server's answer: the hello is written
        char* data = nullptr;
        long n = BIO_get_mem_data(sent, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    // SSL_free also frees both memory BIOs handed over by SSL_set_bio, so the data was copied into
    // out first.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
}
