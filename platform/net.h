// The small sockets layer: listening, accepting, waiting, sending, receiving,
// socket options and name lookups. Addresses are IPv4 in network byte order
// (first octet in the lowest-addressed byte).
#pragma once

#include <cstddef>
#include <cstdint>

// Ignores SIGPIPE (a send to a closed peer fails instead of killing the
// process) and raises the open-file limit to its hard limit.
void net_startup();

// The platform's code for "the socket could take nothing now".
int net_would_block_code();
// The error code of the last failed socket call of this thread.
int net_last_error();

// A listen backlog that the system caps at its own maximum queue length.
constexpr int NET_MAX_BACKLOG = 65535;

// socket + SO_REUSEADDR; bind to the IPv4 wildcard and port; listen with backlog.
int net_socket();
bool net_bind_any(int fd, uint16_t port);
bool net_listen(int fd, int backlog);
// Blocking accept; returns the socket or -1, with the peer's address.
// Lack of descriptors makes it pause briefly before returning -1.
int net_accept(int listen_fd, uint32_t* peer_addr);
void net_close(int fd);
// Cuts a connection that another thread is using, without closing the
// descriptor: a receive or send under way on it ends at once (a receive with
// end of file, a send with an error), unsent data is dropped, and the close
// that follows resets the connection.
void net_cut(int fd);

bool net_set_blocking(int fd, bool blocking);
// Whether fd is in blocking mode (true when it cannot be told).
bool net_is_blocking(int fd);
bool net_set_nodelay(int fd, bool on);
bool net_set_linger_off(int fd);
// A blocking send that cannot finish within seconds returns what it sent
// (or fails with the would-block code) instead of waiting for ever.
bool net_set_send_timeout(int fd, int seconds);
// The same in milliseconds (at least 1: 0 would mean no time-out).
bool net_set_send_timeout_ms(int fd, long long ms);
// The same for a blocking receive that gets nothing within seconds.
bool net_set_receive_timeout(int fd, int seconds);
bool net_set_sndbuf(int fd, int bytes);
// Lets the kernel queue at most about bytes of not yet sent data on fd: a
// send waits (and a writability wait does not end) until less is queued, so
// a client that stops reading pins little memory and a send makes progress
// only as data actually leaves.
bool net_set_notsent_lowat(int fd, int bytes);
bool net_set_rcvbuf(int fd, int bytes);
int net_get_sndbuf(int fd);
int net_get_rcvbuf(int fd);

// Waits up to seconds for fd to become readable (writable): 1 ready, 0 time-out, -1 error.
int net_wait_readable(int fd, int seconds);
int net_wait_writable(int fd, int seconds);
// The same with a limit in milliseconds (0: ready now or not).
int net_wait_readable_ms(int fd, long long ms);
int net_wait_writable_ms(int fd, long long ms);

// One send / one receive call; result as the system call's.
long net_send(int fd, const void* data, size_t len);
// One piece of a gathered send.
struct NetPiece {
    const char* data;
    size_t length;
};
// Sends the pieces one after the other with one system call; result as
// net_send's (the count of bytes taken from the pieces in order).
long net_send_pieces(int fd, const NetPiece* pieces, int count);
long net_recv(int fd, void* buf, size_t len);
// Drops, without waiting, what has arrived on fd and is not yet read, up to
// limit bytes; the count of bytes dropped.
size_t net_discard_received(int fd, size_t limit);

// This machine's host name; false on failure.
bool net_host_name(char* buf, size_t size);
// Dotted-decimal address to network order; false if text is not one.
bool net_parse_address(const char* text, uint32_t* addr);
// Name to its first IPv4 address; false if it does not resolve.
bool net_resolve(const char* name, uint32_t* addr);
// Reverse lookup; false when there is no host name.
bool net_reverse_lookup(uint32_t addr, char* name, size_t size);
// Dotted-decimal text of an address (into buf, at least 16 bytes).
const char* net_address_text(uint32_t addr, char* buf);
