// Sockets on POSIX: TCP over IPv4 and IPv6, options, one-descriptor waits with poll, and
// name lookups through getaddrinfo / getnameinfo.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

// Both steps act on the whole process: ignoring SIGPIPE and raising the descriptor limit hold for
// every thread, not only the caller.
void net_startup() {
    // A send to a peer that has gone must fail with EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // One descriptor per connection and no connection limit: take every
    // descriptor the system allows us.
    struct rlimit lim;
    // Only the soft limit moves, and only when it is below the hard one: for example, soft 1024
    // with hard 1048576 becomes 1048576. A failed getrlimit or setrlimit leaves the limit as it
    // was, with no report.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Callers compare this with net_last_error after a send or receive on a non-blocking socket, or
// one with a time-out, that took nothing.
int net_would_block_code() { return EWOULDBLOCK; }

int net_last_error() { return errno; }

const char* net_error_text(int error) { return strerror(error); }

int net_socket() {
    // SOCK_CLOEXEC keeps the socket out of any program started later with exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A restart listens again on the same port right after closing it.
    int on = 1;
    // The option's result is not checked: the socket is returned whether or not SO_REUSEADDR took.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

bool net_bind_any(int fd, uint16_t port) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // The port goes in network order: 8080 (0x1F90) is stored as the bytes 0x1F, 0x90.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    return bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
}

bool net_is_mapped_v4(const NetAddress& address) {
    // These are the ten zero bytes and two 0xFF bytes of ::ffff:0:0/96. Only these first 12 bytes
    // are compared; the last four are the IPv4 word.
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(address.bytes, prefix, sizeof prefix) == 0;
}

uint32_t net_mapped_v4(const NetAddress& address) {
    uint32_t addr;
    // The bytes are copied as they lie, so the word stays in network order and can go straight
    // into s_addr.
    memcpy(&addr, address.bytes + 12, 4);
    return addr;
}

NetAddress net_map_v4(uint32_t addr) {
    // The value-initialised record has bytes 0 to 9 zero, as the mapped form requires.
    NetAddress out{};
    out.bytes[10] = 0xFF;
    out.bytes[11] = 0xFF;
    memcpy(out.bytes + 12, &addr, 4);
    return out;
}

// The socket address of address and port: sockaddr_in for an IPv4-mapped
// address, sockaddr_in6 otherwise. Returns its length.
static socklen_t socket_address(const NetAddress& address, uint16_t port, struct sockaddr_storage* out) {
    // Zeroing also clears sin_zero, sin6_flowinfo and sin6_scope_id, so an IPv6 address is bound
    // or looked up with scope 0.
    memset(out, 0, sizeof *out);
    if (net_is_mapped_v4(address)) {
        auto* sa = reinterpret_cast<struct sockaddr_in*>(out);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = net_mapped_v4(address);
        sa->sin_port = htons(port);
        return sizeof *sa;
    }
    auto* sa6 = reinterpret_cast<struct sockaddr_in6*>(out);
    sa6->sin6_family = AF_INET6;
    memcpy(&sa6->sin6_addr, address.bytes, 16);
    sa6->sin6_port = htons(port);
    return sizeof *sa6;
}

// The peer of a socket address from accept, IPv4 peers IPv4-mapped.
static NetAddress peer_address(const struct sockaddr_storage& sa) {
    // An IPv4 client of a dual-stack socket already arrives here as an IPv6 address in ::ffff:
    // form, so its bytes are kept as they are.
    if (sa.ss_family == AF_INET6) {
        NetAddress out;
        memcpy(out.bytes, &reinterpret_cast<const struct sockaddr_in6*>(&sa)->sin6_addr, 16);
        return out;
    }
    if (sa.ss_family == AF_INET)
        return net_map_v4(reinterpret_cast<const struct sockaddr_in*>(&sa)->sin_addr.s_addr);
    return net_map_v4(0);
}

int net_socket_for(const NetAddress& address, bool v6_only) {
    bool v4 = net_is_mapped_v4(address);
    int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!v4) {
        // Set either way: the system's default (net.ipv6.bindv6only) may be either.
        int only = v6_only ? 1 : 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
            // errno is kept across close so that net_last_error and net_no_ipv6_error see the
            // setsockopt failure, not close's result.
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    }
    return fd;
}

bool net_bind(int fd, const NetAddress& address, uint16_t port) {
    struct sockaddr_storage sa;
    // The length returned matches the structure that socket_address filled in, sockaddr_in or
    // sockaddr_in6, which bind needs.
    socklen_t len = socket_address(address, port, &sa);
    return bind(fd, reinterpret_cast<struct sockaddr*>(&sa), len) == 0;
}

// EAFNOSUPPORT and EPROTONOSUPPORT come from socket() on a system built without IPv6.
bool net_no_ipv6_error(int error) {
    // EADDRNOTAVAIL: IPv6 switched off with disable_ipv6, so not even the
    // IPv6 wildcard can be bound.
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

bool net_listen(int fd, int backlog) { return listen(fd, backlog) == 0; }

int net_accept(int listen_fd, NetAddress* peer) {
    struct sockaddr_storage sa;
    socklen_t len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    // accept4 sets close-on-exec together with the accept, so an exec in another thread cannot
    // inherit the new socket in between.
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors or buffers: the pending connection stays queued,
        // so an immediate retry would only spin. Give running sessions a
        // moment to end and free some.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // errno is saved so that after the pause the caller still reads accept's error through
            // net_last_error.
            int saved = errno;
            // The pause is 0 s and 100,000,000 ns, which is 100 ms.
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            errno = saved;
        }
        return -1;
    }
    *peer = peer_address(sa);
    return fd;
}

void net_close(int fd) {
    // A negative descriptor, such as a slot never opened, is ignored, so callers can close without
    // checking.
    if (fd >= 0) close(fd);
}

void net_cut(int fd) {
    if (fd < 0) return;
    struct linger abort_on_close;
    // Linger on with a time of 0 makes the later close reset the connection and drop unsent data.
    abort_on_close.l_onoff = 1;
    abort_on_close.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    // shutdown wakes a receive or send blocked in another thread, while the descriptor number
    // stays taken until its owner closes it.
    shutdown(fd, SHUT_RDWR);
}

bool net_set_blocking(int fd, bool blocking) {
    // Read, change, write: only O_NONBLOCK changes, and the other status flags are kept.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

bool net_is_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    // A failed F_GETFL counts as blocking.
    return flags < 0 || (flags & O_NONBLOCK) == 0;
}

bool net_set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    // TCP_NODELAY on turns off Nagle's algorithm, so a small write goes out without waiting for
    // the acknowledgement of earlier data.
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

bool net_set_linger_off(int fd) {
    // A close returns at once; unsent data still goes out in the background.
    struct linger lg;
    lg.l_onoff = 0;
    lg.l_linger = 0;
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
}

bool net_set_send_timeout(int fd, int seconds) {
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool net_set_send_timeout_ms(int fd, long long ms) {
    // A zero timeval means no time-out, so anything below 1 ms, negatives included, becomes 1 ms.
    // For example, 2500 ms gives tv_sec 2 and tv_usec 500000.
    if (ms < 1) ms = 1;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool net_set_receive_timeout(int fd, int seconds) {
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool net_set_sndbuf(int fd, int bytes) {
    // The kernel may adjust the size asked for; net_get_sndbuf reports what it actually holds.
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool net_set_notsent_lowat(int fd, int bytes) {
    return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

bool net_set_rcvbuf(int fd, int bytes) {
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

static int get_int_option(int fd, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    // -1 on failure cannot be mistaken for a real buffer size.
    if (getsockopt(fd, SOL_SOCKET, name, &v, &len) != 0) return -1;
    return v;
}

int net_get_sndbuf(int fd) { return get_int_option(fd, SO_SNDBUF); }
int net_get_rcvbuf(int fd) { return get_int_option(fd, SO_RCVBUF); }

// poll on the one descriptor (select's fd_set cannot hold descriptors past
// FD_SETSIZE, and a busy server has many). A signal does not shorten the wait.
static int wait_for_ms(int fd, short events, long long ms) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline is kept in monotonic milliseconds, so a change of the wall clock neither
    // stretches nor cuts the wait; a negative ms counts as 0.
    long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + (ms > 0 ? ms : 0);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The remainder is worked out again on each pass, so a poll retried after EINTR waits only
        // what is left of the original time.
        long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left < 0) left = 0;
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // poll returning 0 is a time-out; any other failure gives -1 with errno kept.
        if (r <= 0) return r < 0 ? -1 : 0;
        // POLLNVAL means fd is not open; EBADF is set so that net_last_error has a meaning.
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // An error or hang-up counts as ready: the following recv or send
        // reports what happened, as it would after select.
        return 1;
    }
}

static int wait_for(int fd, short events, int seconds) {
    // Seconds of 0 or below means a check with no wait; 5 becomes 5000 ms.
    return wait_for_ms(fd, events, seconds > 0 ? seconds * 1000LL : 0);
}

int net_wait_readable(int fd, int seconds) { return wait_for(fd, POLLIN, seconds); }
int net_wait_writable(int fd, int seconds) { return wait_for(fd, POLLOUT, seconds); }
int net_wait_readable_ms(int fd, long long ms) { return wait_for_ms(fd, POLLIN, ms); }
int net_wait_writable_ms(int fd, long long ms) { return wait_for_ms(fd, POLLOUT, ms); }

long net_send(int fd, const void* data, size_t len) {
    long n;
    // MSG_NOSIGNAL stops SIGPIPE for this call even without net_startup; EINTR is retried.
    do n = send(fd, data, len, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

long net_send_pieces(int fd, const NetPiece* pieces, int count) {
    struct iovec iov[8];
    // Pieces past the eighth are left out of this call, so the count returned can cover at most
    // the first eight.
    if (count > 8) count = 8;
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<char*>(pieces[i].data);
        iov[i].iov_len = pieces[i].length;
    }
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    // No address is set, so this is a plain send on a connected socket.
    msg.msg_iovlen = static_cast<size_t>(count);
    long n;
    do n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

long net_recv(int fd, void* buf, size_t len) {
    long n;
    do n = recv(fd, buf, len, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

size_t net_discard_received(int fd, size_t limit) {
    char buf[4096];
    size_t dropped = 0;
    while (dropped < limit) {
        // MSG_DONTWAIT keeps each recv from waiting, whatever the socket's mode. Each chunk is the
        // smaller of 4096 and what is left: a limit of 10000 reads 4096, 4096, then 1808.
        long n = recv(fd, buf, sizeof buf < limit - dropped ? sizeof buf : limit - dropped, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the peer's end of file and -1 is most often nothing more queued; either ends the
        // loop.
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
    return dropped;
}

bool net_host_name(char* buf, size_t size) {
    if (size == 0) return false;
    if (gethostname(buf, size) != 0) return false;
    if (memchr(buf, '\0', size) == nullptr) return false;  // cut: not the whole name
    // An empty name counts as failure.
    return buf[0] != '\0';
}

bool net_parse_address(const char* text, uint32_t* addr) {
    // inet_aton takes the same forms as the classic inet_addr (a.b.c.d,
    // a.b.c, a.b, a; decimal, octal, hex) and keeps 255.255.255.255 apart
    // from an error.
    struct in_addr in;
    if (text == nullptr || inet_aton(text, &in) == 0) return false;
    *addr = in.s_addr;
    return true;
}

bool net_resolve(const char* name, uint32_t* addr) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // AF_INET gives IPv4 results only; SOCK_STREAM gives one entry per address instead of one per
    // socket type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (name == nullptr || name[0] == '\0' || getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
    bool found = false;
    for (struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
        // The length is checked before the cast, so a short ai_addr is never read as a
        // sockaddr_in.
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(struct sockaddr_in)) {
            *addr = reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    // res is freed whether or not an address was found; it is set whenever getaddrinfo succeeded.
    freeaddrinfo(res);
    return found;
}

bool net_parse_ip(const char* text, NetAddress* address) {
    if (text == nullptr) return false;
    struct in_addr in;
    // inet_pton takes only four decimal parts, unlike the inet_aton of net_parse_address: "10.1"
    // fails here.
    if (inet_pton(AF_INET, text, &in) == 1) {
        *address = net_map_v4(in.s_addr);
        return true;
    }
    struct in6_addr in6;
    if (inet_pton(AF_INET6, text, &in6) != 1) return false;
    memcpy(address->bytes, &in6, 16);
    return true;
}

bool net_reverse_lookup(const NetAddress& address, char* name, size_t size) {
    if (size == 0) return false;
    struct sockaddr_storage sa;
    // The port is 0 because only the host is looked up; a mapped address becomes a sockaddr_in, so
    // its IPv4 name is asked for.
    socklen_t len = socket_address(address, 0, &sa);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes getnameinfo fail instead of handing back the numeric text when no name
    // exists.
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&sa), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    if (host[0] == '\0') return false;
    size_t n = strlen(host);
    // A longer name is cut to size - 1 bytes and still counts as found.
    if (n >= size) n = size - 1;
    memcpy(name, host, n);
    name[n] = '\0';
    return true;
}

const char* net_address_text(uint32_t addr, char* buf) {
    struct in_addr in;
    in.s_addr = addr;
    if (inet_ntop(AF_INET, &in, buf, 16) == nullptr) strcpy(buf, "0.0.0.0");
    return buf;
}

const char* net_ip_text(const NetAddress& address, char* buf) {
    if (net_is_mapped_v4(address)) return net_address_text(net_mapped_v4(address), buf);
    // "::" is the fallback text if inet_ntop fails.
    if (inet_ntop(AF_INET6, address.bytes, buf, NET_IP_TEXT_SIZE) == nullptr) strcpy(buf, "::");
    return buf;
}
