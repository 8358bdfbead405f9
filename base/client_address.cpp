/*
 * Converts between the socket layer's 16-byte form and the two-family record. from_net folds an
 * IPv4-mapped peer into its IPv4 word and keeps any other peer's bytes, and net maps an IPv4 word
 * back, so a mapped peer survives the round trip. Text and trace lines both go through net, so one
 * formatter prints both families.
 */
#include "base/client_address.h"

#include <cstring>

#include "base/trace.h"

ClientAddress ClientAddress::from_net(const NetAddress& address) {
    if (net_is_mapped_v4(address)) return ClientAddress(net_mapped_v4(address));
    ClientAddress out{};
    out.v6_ = true;
    memcpy(out.v6_bytes_, address.bytes, 16);
    return out;
}

NetAddress ClientAddress::net() const {
    if (!v6_) return net_map_v4(v4_);
    NetAddress out;
    memcpy(out.bytes, v6_bytes_, 16);
    return out;
}

int ClientAddress::last_byte() const { return v6_ ? v6_bytes_[15] : static_cast<int>((v4_ >> 24) & 0xFF); }

bool ClientAddress::is_loopback() const {
    static const unsigned char ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char ipv4_loopback[4] = {127, 0, 0, 1};
    if (v6_) return memcmp(v6_bytes_, ipv6_loopback, 16) == 0;
    // The word is kept in network byte order, so its bytes in memory read 127, 0, 0, 1 for the
    // loopback address and memcmp matches them in order.
    return memcmp(&v4_, ipv4_loopback, 4) == 0;
}

const char* client_address_text(const ClientAddress& address, char* buf) {
    return net_ip_text(address.net(), buf);
}

void trace_peer(const ClientAddress& address, const char* word, const char* host, const char* tail) {
    char text[CLIENT_ADDRESS_TEXT];
    trace_client(1, address, "%s %s (%s)%s\n", word, client_address_text(address, text),
                 host != nullptr ? host : "--unknown--", tail);
}
