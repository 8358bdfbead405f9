// What a client is counted under by the per-address tables (live
// connections, posting rate, failed logins): an IPv4 client by its address,
// an IPv6 client by its /64, the block one host usually holds whole, so a
// client cannot pass a limit by changing addresses inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/client_address.h"

// Two halves of a 16-byte address: an IPv4 client its IPv4-mapped address,
// an IPv6 client its first 64 bits with the rest zero. The two never meet: a
// mapped address has 0xFFFF in its second half.
struct AddressKey {
    uint64_t high;
    uint64_t low;
    bool operator==(const AddressKey&) const = default;
};

struct AddressKeyHash {
    size_t operator()(const AddressKey& k) const {
        return std::hash<uint64_t>()(k.high * 0x9E3779B97F4A7C15ull ^ k.low);
    }
};

inline AddressKey address_key(const ClientAddress& addr) {
    NetAddress a = addr.net();
    AddressKey key;
    memcpy(&key.high, a.bytes, 8);
    memcpy(&key.low, a.bytes + 8, 8);
    if (!addr.is_v4()) key.low = 0;
    return key;
}
