// The per-address connection counts: a map from counting key to count under
// its own lock, written by the accept loop and by ending sessions. A key
// leaves the map with its last connection, so it stays as small as the set
// of connected hosts.
#include "base/host_count.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// What a client counts under, as two halves of a 16-byte address: an IPv4
// client its IPv4-mapped address, an IPv6 client its first 64 bits with the
// rest zero. The two never meet: a mapped address has 0xFFFF in its second half.
struct CountKey {
    uint64_t high;
    uint64_t low;
    bool operator==(const CountKey&) const = default;
};

struct CountKeyHash {
    size_t operator()(const CountKey& k) const {
        return std::hash<uint64_t>()(k.high * 0x9E3779B97F4A7C15ull ^ k.low);
    }
};

CountKey key_of(const ClientAddress& addr) {
    NetAddress a = addr.net();
    CountKey key;
    memcpy(&key.high, a.bytes, 8);
    memcpy(&key.low, a.bytes + 8, 8);
    if (!addr.is_v4()) key.low = 0;
    return key;
}

std::mutex count_lock;
std::unordered_map<CountKey, int, CountKeyHash> live_counts;

}  // namespace

bool host_connection_enter(const ClientAddress& addr, int limit) {
    std::lock_guard<std::mutex> guard(count_lock);
    int& count = live_counts[key_of(addr)];
    if (limit > 0 && count >= limit) return false;
    count++;
    return true;
}

void host_connection_leave(const ClientAddress& addr) {
    std::lock_guard<std::mutex> guard(count_lock);
    auto it = live_counts.find(key_of(addr));
    if (it == live_counts.end()) return;
    if (--it->second <= 0) live_counts.erase(it);
}

int host_connection_count(const ClientAddress& addr) {
    std::lock_guard<std::mutex> guard(count_lock);
    auto it = live_counts.find(key_of(addr));
    return it == live_counts.end() ? 0 : it->second;
}
