// TLS over the POSIX sockets layer with OpenSSL 3: the server context made
// from the certificate and key, and per connection an SSL object whose bytes
// go through net_send and net_recv (no SIGPIPE, the caller's socket modes and
// time-outs, the socket error codes kept for the caller).
#include "platform/tls.h"

#include "platform/clock.h"

#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

struct TlsSession {
    SSL* ssl = nullptr;
    int fd = -1;
    int socket_error = 0;      // error code of the last failed socket call under TLS
    bool peer_closed = false;  // a receive under TLS returned 0
    bool waits_to_write = false;
    bool closed = false;          // tls_close was called
    long long send_deadline = 0;  // tls_set_send_deadline's limit; 0 none
    long long receive_deadline = 0;  // tls_set_receive_deadline's limit; 0 none
    char failure[128] = "";
};

namespace {

// ---- the socket underneath: a BIO over net_send / net_recv -------------------

int wait_ready(int fd, bool write, long long ms);

// Under a send deadline every write to the socket is made without waiting in
// the kernel, and waits for room only until the deadline: a record that goes
// out in parts (one part per wait) cannot stretch a send past it, whatever
// the socket's mode and time-out.
long send_by_deadline(TlsSession* t, const char* data, size_t len) {
    for (;;) {
        long n;
        do n = send(t->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        long long left = t->send_deadline - steady_clock_ms();
        int ready = left > 0 ? wait_ready(t->fd, true, left) : 0;
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = net_would_block_code();
            return -1;
        }
    }
}

int bio_write(BIO* bio, const char* data, int len) {
    TlsSession* t = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    long n = t->send_deadline != 0 ? send_by_deadline(t, data, static_cast<size_t>(len))
                                   : net_send(t->fd, data, static_cast<size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    t->socket_error = net_last_error();
    if (t->socket_error == net_would_block_code() || t->socket_error == EAGAIN) BIO_set_retry_write(bio);
    return -1;
}

// Under a receive deadline every read from the socket is made without
// waiting in the kernel, and waits for data only until the deadline: a record
// that comes a byte at a time cannot stretch a receive past it, whatever the
// socket's mode and time-out.
long receive_by_deadline(TlsSession* t, char* buf, size_t len) {
    for (;;) {
        long n;
        do n = recv(t->fd, buf, len, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        long long left = t->receive_deadline - steady_clock_ms();
        int ready = left > 0 ? wait_ready(t->fd, false, left) : 0;
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = net_would_block_code();
            return -1;
        }
    }
}

int bio_read(BIO* bio, char* buf, int len) {
    TlsSession* t = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    long n = t->receive_deadline != 0 ? receive_by_deadline(t, buf, static_cast<size_t>(len))
                                      : net_recv(t->fd, buf, static_cast<size_t>(len));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        t->peer_closed = true;
        t->socket_error = 0;
        return 0;
    }
    t->socket_error = net_last_error();
    if (t->socket_error == net_would_block_code() || t->socket_error == EAGAIN) BIO_set_retry_read(bio);
    return -1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // every write goes straight to the socket
    case BIO_CTRL_EOF: return static_cast<TlsSession*>(BIO_get_data(bio))->peer_closed ? 1 : 0;
    default: return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zovo socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// ---- certificates and the server context -------------------------------------

// The first error the library queued, as text ("" when none), and the queue
// emptied.
void take_library_error(char* out, size_t size) {
    unsigned long e = ERR_get_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    snprintf(out, size, "%s", reason ? reason : (e ? "unknown TLS library error" : ""));
    ERR_clear_error();
}

// A key file protected by a passphrase must fail, never ask on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

// Why a file cannot be read, or false when it can.
bool unreadable(const char* what, const char* path, char* why, size_t why_size) {
    FILE* f = fopen(path, "rb");
    if (f) {
        fclose(f);
        return false;
    }
    snprintf(why, why_size, "cannot read the %s %s: %s", what, path, strerror(errno));
    return true;
}

void describe_certificate(X509* cert, TlsPairFacts* facts) {
    memset(facts, 0, sizeof *facts);
    X509_NAME_oneline(X509_get_subject_name(cert), facts->subject, sizeof facts->subject);
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, not_after)) {
        // Whole days left, rounded down: an hour past the expiry is day -1.
        long long left = days * 86400LL + seconds;
        facts->days_left = static_cast<long>(left >= 0 ? left / 86400 : -((-left + 86399) / 86400));
    }
    struct tm when;
    if (ASN1_TIME_to_tm(not_after, &when))
        strftime(facts->not_after, sizeof facts->not_after, "%Y-%m-%d %H:%M:%S UTC", &when);
}

// A new server context holding the pair, or null with why.
SSL_CTX* load_context(const char* cert_path, const char* key_path, TlsPairFacts* facts, char* why,
                      size_t why_size) {
    ERR_clear_error();
    if (facts) memset(facts, 0, sizeof *facts);
    if (unreadable("certificate", cert_path, why, why_size)) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        snprintf(why, why_size, "cannot create a TLS context");
        return nullptr;
    }
    char library[100];
    auto fail = [&](const char* format, const char* path) -> SSL_CTX* {
        take_library_error(library, sizeof library);
        char text[600];
        snprintf(text, sizeof text, format, path);
        snprintf(why, why_size, "%s%s%s", text, library[0] ? ": " : "", library);
        SSL_CTX_free(ctx);
        return nullptr;
    };
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_path) != 1)
        return fail("no usable PEM certificate in %s", cert_path);
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (facts && cert) describe_certificate(cert, facts);
    if (unreadable("key", key_path, why, why_size)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_path, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return fail("no usable PEM private key for the certificate in %s", key_path);
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
        return fail("the certificate in %s has expired", cert_path);
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0)
        return fail("the certificate in %s is not valid yet", cert_path);

    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No renegotiation (a client could make the server do handshake work at
    // will); an end of the connection without the closing message is an
    // ordinary end (NNTP replies carry their own ends).
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Sends behave like send: a part may be taken, and a send that must be
    // repeated may come from another address. Buffers are given back while a
    // connection is idle.
    SSL_CTX_set_mode(
        ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Resumption by ticket only: no per-client session memory on the server.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

std::mutex context_lock;
SSL_CTX* context_in_use = nullptr;  // guarded by context_lock

void install(SSL_CTX* ctx) {
    SSL_CTX* old;
    {
        std::lock_guard<std::mutex> guard(context_lock);
        old = context_in_use;
        context_in_use = ctx;
    }
    // Each session holds its own reference: sessions on the old context go on.
    SSL_CTX_free(old);
}

long long now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Waits up to ms for fd to be ready for the direction the session waits for:
// 1 ready, 0 time-out, -1 error.
int wait_ready(int fd, bool write, long long ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = write ? POLLOUT : POLLIN;
    p.revents = 0;
    int r;
    do r = poll(&p, 1, static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
    while (r < 0 && errno == EINTR);
    return r;
}

// Turns the library's verdict on a failed call into net_* conventions: sets
// errno and returns -1, or returns 0 for the peer's end.
long failed_call(TlsSession* t, int result) {
    int error = SSL_get_error(t->ssl, result);
    switch (error) {
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        t->waits_to_write = error == SSL_ERROR_WANT_WRITE;
        errno = net_would_block_code();
        return -1;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (t->socket_error == 0) {
            if (t->peer_closed) return 0;
            t->socket_error = EPROTO;
        }
        snprintf(t->failure, sizeof t->failure, "socket: %s", strerror(t->socket_error));
        errno = t->socket_error;
        return -1;
    default:
        take_library_error(t->failure, sizeof t->failure);
        if (t->failure[0] == '\0') snprintf(t->failure, sizeof t->failure, "TLS failure %d", error);
        errno = EPROTO;
        return -1;
    }
}

}  // namespace

bool tls_check_pair(const char* cert_path, const char* key_path, TlsPairFacts* facts, char* why,
                    size_t why_size) {
    SSL_CTX* ctx = load_context(cert_path, key_path, facts, why, why_size);
    SSL_CTX_free(ctx);
    return ctx != nullptr;
}

bool tls_use_pair(const char* cert_path, const char* key_path, TlsPairFacts* facts, char* why,
                  size_t why_size) {
    SSL_CTX* ctx = load_context(cert_path, key_path, facts, why, why_size);
    if (!ctx) return false;
    install(ctx);
    return true;
}

void tls_forget_pair() { install(nullptr); }

bool tls_ready() {
    std::lock_guard<std::mutex> guard(context_lock);
    return context_in_use != nullptr;
}

TlsSession* tls_session_new(int fd) {
    const BIO_METHOD* method = socket_method();
    if (!method) return nullptr;
    TlsSession* t = new TlsSession;
    t->fd = fd;
    {
        std::lock_guard<std::mutex> guard(context_lock);
        if (context_in_use) t->ssl = SSL_new(context_in_use);  // takes a reference on the context
    }
    BIO* bio = t->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(t->ssl);
        delete t;
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, t);
    SSL_set_bio(t->ssl, bio, bio);
    SSL_set_accept_state(t->ssl);
    return t;
}

void tls_session_free(TlsSession* t) {
    if (!t) return;
    SSL_free(t->ssl);
    delete t;
}

int tls_handshake(TlsSession* t, int seconds) {
    // The whole handshake runs on a non-blocking socket, so that a client
    // sending a byte now and then cannot stretch it past the deadline.
    bool was_blocking = net_is_blocking(t->fd);
    if (was_blocking) net_set_blocking(t->fd, false);
    long long deadline = now_ms() + (seconds > 0 ? seconds * 1000LL : 0);
    int result;
    for (;;) {
        ERR_clear_error();
        t->socket_error = 0;
        int r = SSL_do_handshake(t->ssl);
        if (r == 1) {
            result = 1;
            break;
        }
        if (failed_call(t, r) == 0) {
            snprintf(t->failure, sizeof t->failure, "peer closed during the handshake");
            result = -1;
            break;
        }
        if (errno != net_would_block_code()) {
            result = -1;
            break;
        }
        long long left = deadline - now_ms();
        int ready = left > 0 ? wait_ready(t->fd, t->waits_to_write, left) : 0;
        if (ready == 0) {
            snprintf(t->failure, sizeof t->failure, "handshake not done within %d s", seconds);
            result = 0;
            break;
        }
        if (ready < 0) {
            snprintf(t->failure, sizeof t->failure, "wait: %s", strerror(errno));
            result = -1;
            break;
        }
    }
    int saved = errno;
    if (was_blocking) net_set_blocking(t->fd, true);
    // The handshake's scratch memory is free now but stays in the allocator's
    // per-thread pools; handing it back keeps an idle TLS connection small.
    malloc_trim(0);
    errno = saved;
    return result;
}

long tls_send(TlsSession* t, const void* data, size_t len) {
    if (len == 0) return 0;
    ERR_clear_error();
    t->socket_error = 0;
    int n = SSL_write(t->ssl, data, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    if (n > 0) return n;
    long r = failed_call(t, n);
    if (r == 0) {  // the peer's closing message arrived while sending
        errno = EPIPE;
        r = -1;
    }
    return r;
}

long tls_send_pieces(TlsSession* t, const NetPiece* pieces, int count) {
    // A piece this long goes alone; shorter leading pieces are joined with
    // what follows, up to this many bytes (on the session thread's stack).
    constexpr size_t JOIN = 4096;
    int first = 0;
    while (first < count && pieces[first].length == 0) ++first;
    if (first == count) return 0;
    if (pieces[first].length >= JOIN || first + 1 == count)
        return tls_send(t, pieces[first].data, pieces[first].length);
    char joined[JOIN];
    size_t used = 0;
    for (int i = first; i < count && used < JOIN; ++i) {
        size_t take = pieces[i].length < JOIN - used ? pieces[i].length : JOIN - used;
        memcpy(joined + used, pieces[i].data, take);
        used += take;
    }
    return tls_send(t, joined, used);
}

long tls_recv(TlsSession* t, void* buf, size_t len) {
    if (len == 0) return 0;
    ERR_clear_error();
    t->socket_error = 0;
    int n = SSL_read(t->ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    if (n > 0) return n;
    return failed_call(t, n);
}

bool tls_waits_to_write(const TlsSession* t) { return t->waits_to_write; }

void tls_set_send_deadline(TlsSession* t, long long steady_ms) { t->send_deadline = steady_ms; }

void tls_set_receive_deadline(TlsSession* t, long long steady_ms) { t->receive_deadline = steady_ms; }

// Decrypted bytes only: without read-ahead the library reads one record at
// a time, so nothing else can wait in its buffer that the next receive would
// deliver without going to the socket.
bool tls_has_pending(const TlsSession* t) { return SSL_pending(t->ssl) > 0; }

void tls_close(TlsSession* t) {
    if (t->closed) return;
    t->closed = true;
    // Only after a completed handshake; a failed one has nothing to close.
    if (SSL_is_init_finished(t->ssl)) {
        ERR_clear_error();
        SSL_shutdown(t->ssl);
        ERR_clear_error();
    }
}

const char* tls_protocol(const TlsSession* t) { return SSL_get_version(t->ssl); }

const char* tls_cipher(const TlsSession* t) {
    const char* name = SSL_get_cipher_name(t->ssl);
    return name ? name : "(none)";
}

const char* tls_failure(const TlsSession* t) { return t->failure; }
