// The per-address connection counts: a map from counting key to count under
// its own lock, written by the accept loop and by ending sessions. A key
// leaves the map with its last connection, so it stays as small as the set
// of connected hosts.
#include "base/host_count.h"

#include "base/address_key.h"

#include <mutex>
#include <unordered_map>

namespace {

std::mutex count_lock;
std::unordered_map<AddressKey, int, AddressKeyHash> live_counts;

}  // namespace

bool host_connection_enter(const ClientAddress& addr, int limit) {
    std::lock_guard<std::mutex> guard(count_lock);
    int& count = live_counts[address_key(addr)];
    if (limit > 0 && count >= limit) return false;
    count++;
    return true;
}

void host_connection_leave(const ClientAddress& addr) {
    std::lock_guard<std::mutex> guard(count_lock);
    auto it = live_counts.find(address_key(addr));
    if (it == live_counts.end()) return;
    if (--it->second <= 0) live_counts.erase(it);
}

int host_connection_count(const ClientAddress& addr) {
    std::lock_guard<std::mutex> guard(count_lock);
    auto it = live_counts.find(address_key(addr));
    return it == live_counts.end() ? 0 : it->second;
}
