// The address of a connected client, of either family. Sessions, host rules,
// per-address counts, trace prefixes and the connection log all take it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

// Longest text of a client address (client_address_text), its NUL included.
constexpr size_t CLIENT_ADDRESS_TEXT = NET_IP_TEXT_SIZE;

// An IPv4 client is kept as its address word (network byte order), and an
// IPv4-mapped IPv6 peer (::ffff:a.b.c.d) is that same IPv4 client: both
// compare, match, count and print alike. Any other IPv6 peer keeps its 16
// bytes. The IPv4 word comes first, and a zeroed record is the IPv4 address
// 0.0.0.0: a record whose first four bytes were set to an IPv4 address is
// that IPv4 client. Like a plain word it starts undefined unless
// value-initialized (ClientAddress{} is 0.0.0.0), so records that hold it
// stay plain.
class ClientAddress {
public:
    ClientAddress() = default;
    // An IPv4 address word converts by itself: the callers that know only
    // IPv4 keep working unchanged.
    ClientAddress(uint32_t ipv4)
        : v4_(ipv4), v6_(false), v6_bytes_{} {}  // NOLINT(google-explicit-constructor)
    // A peer as the socket layer gives it (IPv4 peers IPv4-mapped).
    static ClientAddress from_net(const NetAddress& address);

    bool is_v4() const { return !v6_; }
    // The IPv4 word (network byte order); 0 for an IPv6 client.
    uint32_t v4() const { return v4_; }
    // The 16-byte form, an IPv4 client IPv4-mapped.
    NetAddress net() const;
    // The last byte of the address: an IPv4 client's last octet.
    int last_byte() const;
    // Whether the client is this machine by its loopback address, 127.0.0.1
    // or ::1 (addresses that never arrive from the network).
    bool is_loopback() const;

    bool operator==(const ClientAddress&) const = default;

private:
    uint32_t v4_;
    bool v6_;
    unsigned char v6_bytes_[16];  // an IPv6 client's address; zero for IPv4
};

// The address as text into buf (CLIENT_ADDRESS_TEXT bytes): dotted decimal
// for IPv4 ("10.0.0.1"), the standard IPv6 text otherwise ("2001:db8::1").
const char* client_address_text(const ClientAddress& address, char* buf);

// The trace line of a client's hello, sorry or bye: "<word> <address>
// (<host>)<tail>\n" at level 1, "--unknown--" in place of a null host.
void trace_peer(const ClientAddress& address, const char* word, const char* host, const char* tail);
