// The small sockets layer: listening, accepting, waiting, sending, receiving,
// socket options and name lookups. An IPv4 address as a word is in network
// byte order (first octet in the lowest-addressed byte); a NetAddress holds
// either family.
#pragma once

#include <cstddef>
#include <cstdint>

// An IP address as the 16 bytes of its IPv6 form, in network order. An IPv4
// address is held IPv4-mapped, as ::ffff:a.b.c.d (bytes 10 and 11 0xFF, the
// four octets last), so both families fit one record.
struct NetAddress {
    unsigned char bytes[16];
};

// Whether address is an IPv4-mapped one; its IPv4 word (network byte order).
bool net_is_mapped_v4(const NetAddress& address);
uint32_t net_mapped_v4(const NetAddress& address);
// The IPv4-mapped form of an IPv4 word.
NetAddress net_map_v4(uint32_t addr);

// Longest text of an address from net_ip_text, its NUL included.
constexpr size_t NET_IP_TEXT_SIZE = 46;

// Ignores SIGPIPE (a send to a closed peer fails instead of killing the
// process) and raises the open-file limit to its hard limit.
void net_startup();

// The platform's code for "the socket could take nothing now".
int net_would_block_code();
// The error code of the last failed socket call of this thread.
int net_last_error();
// The system's text for a socket error code ("Permission denied").
const char* net_error_text(int error);

// A listen backlog that the system caps at its own maximum queue length.
constexpr int NET_MAX_BACKLOG = 65535;

// socket + SO_REUSEADDR; bind to the IPv4 wildcard and port; listen with backlog.
int net_socket();
bool net_bind_any(int fd, uint16_t port);
bool net_listen(int fd, int backlog);
// A listening socket's first two steps for one address of either family:
// socket + SO_REUSEADDR, of the address's family (an IPv4-mapped address
// gives an IPv4 socket), then bind to address and port. An IPv6 socket with
// v6_only false takes IPv4 connections too, their peers IPv4-mapped; with it
// true it takes IPv6 only.
int net_socket_for(const NetAddress& address, bool v6_only);
bool net_bind(int fd, const NetAddress& address, uint16_t port);
// Whether the error of a failed net_socket_for or net_bind means that the
// system has no IPv6 at all (not built in, or switched off).
bool net_no_ipv6_error(int error);
// Blocking accept; returns the socket or -1, with the peer's address
// (IPv4 peers IPv4-mapped). Lack of descriptors makes it pause briefly
// before returning -1.
int net_accept(int listen_fd, NetAddress* peer);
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
// An IP address in its standard text: four decimal octets (only that form,
// no shorter or octal ones), which gives the IPv4-mapped address, or an IPv6
// address. False for anything else.
bool net_parse_ip(const char* text, NetAddress* address);
// Reverse lookup; false when there is no host name. An IPv4-mapped address
// is looked up as the IPv4 address it holds.
bool net_reverse_lookup(const NetAddress& address, char* name, size_t size);
// Dotted-decimal text of an address (into buf, at least 16 bytes).
const char* net_address_text(uint32_t addr, char* buf);
// The text of an address of either family (into buf, at least
// NET_IP_TEXT_SIZE bytes): dotted decimal for an IPv4-mapped one, the
// standard IPv6 text otherwise.
const char* net_ip_text(const NetAddress& address, char* buf);
