// The connection counts: a map from counting key to count, and the total,
// under one lock, written by the accept loop and by ending sessions. A key
// leaves the map with its last connection, so it stays as small as the set
// of connected hosts.
#include "base/host_count.h"

#include "base/address_key.h"

#include <mutex>
#include <unordered_map>

namespace {

std::mutex count_lock;
std::unordered_map<AddressKey, int, AddressKeyHash> live_counts;
int live_total = 0;
unsigned long refused_total = 0;

}  // namespace

HostEntry host_connection_enter(const ClientAddress& addr, int host_limit, int max_connections) {
    std::lock_guard<std::mutex> guard(count_lock);
    const AddressKey key = address_key(addr);
    if (host_limit > 0) {
        auto it = live_counts.find(key);
        if (it != live_counts.end() && it->second >= host_limit) {
            refused_total++;
            return HostEntry::over_host_limit;
        }
    }
    if (max_connections > 0 && live_total >= max_connections) {
        refused_total++;
        return HostEntry::over_max_connections;
    }
    live_counts[key]++;
    live_total++;
    return HostEntry::entered;
}

void host_connection_leave(const ClientAddress& addr) {
    std::lock_guard<std::mutex> guard(count_lock);
    auto it = live_counts.find(address_key(addr));
    if (it == live_counts.end()) return;
    live_total--;
    if (--it->second <= 0) live_counts.erase(it);
}

int host_connection_count(const ClientAddress& addr) {
    std::lock_guard<std::mutex> guard(count_lock);
    auto it = live_counts.find(address_key(addr));
    return it == live_counts.end() ? 0 : it->second;
}

int live_connection_count() {
    std::lock_guard<std::mutex> guard(count_lock);
    return live_total;
}

unsigned long refused_connection_count() {
    std::lock_guard<std::mutex> guard(count_lock);
    return refused_total;
}
