// The posting-rate table: per key, the time at which it is back to a full
// minute's posts. Each post pushes that time on by one interval (a minute
// divided by the rate) from now or from where it stood, whichever is later;
// a post is let through while the time stays within a minute of now. So a
// key may post rate articles at once, then one per interval.
#include "base/post_rate.h"

#include <cstring>

#include "platform/clock.h"

namespace {

constexpr long long MINUTE_US = 60LL * 1000 * 1000;

// Addresses and users never share a key: each key starts with its kind.
std::string address_text(const AddressKey& address) {
    std::string key(1 + sizeof address, 'a');
    memcpy(key.data() + 1, &address, sizeof address);
    return key;
}

std::string user_text(const char* user) { return std::string("u") + user; }

}  // namespace

bool PostRateTable::within(long long next_us, long long now_us, long long interval_us) {
    long long from = next_us > now_us ? next_us : now_us;
    return from - now_us <= MINUTE_US - interval_us;
}

PostRateTable::Record* PostRateTable::find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    records_.splice(records_.begin(), records_, it->second);
    return &*it->second;
}

void PostRateTable::count(const std::string& key, long long now_us, long long interval_us) {
    Record* record = find(key);
    if (record == nullptr) {
        if (records_.size() >= max_keys_) {
            index_.erase(records_.back().key);
            records_.pop_back();
        }
        records_.push_front(Record{key, now_us});
        index_[key] = records_.begin();
        record = &records_.front();
    }
    long long from = record->next_us > now_us ? record->next_us : now_us;
    record->next_us = from + interval_us;
}

bool PostRateTable::take(const AddressKey& address, const char* user, int rate, long long now_ms) {
    if (rate <= 0) return true;
    const long long now_us = now_ms * 1000;
    const long long interval_us = MINUTE_US / rate;
    const std::string keys[2] = {address_text(address), user != nullptr ? user_text(user) : std::string()};
    const int used = user != nullptr ? 2 : 1;

    std::lock_guard guard(lock_);
    for (int i = 0; i < used; ++i) {
        const Record* record = find(keys[i]);
        if (record != nullptr && !within(record->next_us, now_us, interval_us)) return false;
    }
    for (int i = 0; i < used; ++i) count(keys[i], now_us, interval_us);
    return true;
}

size_t PostRateTable::size() const {
    std::lock_guard guard(lock_);
    return records_.size();
}

// Room for the addresses and users of a busy server's last minutes: about
// 100 bytes a key, so a few MB at most.
constexpr size_t SERVER_RATE_KEYS = 32768;

bool post_rate_take(const ClientAddress& addr, const char* user, int rate) {
    static PostRateTable table(SERVER_RATE_KEYS);
    return table.take(address_key(addr), user, rate, steady_clock_ms());
}
