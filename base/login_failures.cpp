// The failed-login table: a hash map by address key and a list in order of
// the latest failure, under a lock of its own (held only for a few
// operations on the table, never while waiting).
#include "base/login_failures.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/address_key.h"
#include "platform/clock.h"

namespace {

struct Record {
    int failures = 0;
    long long last_failure_ms = 0;
    long long next_turn_ms = 0;  // when the latest turn given out falls due
    std::list<AddressKey>::iterator place;
};

std::mutex table_lock;
std::unordered_map<AddressKey, Record, AddressKeyHash> table;
std::list<AddressKey> by_age;  // least recently failed first

// The record of key when it still counts; forgets it when a minute has
// passed since its last failure. Called with table_lock held.
Record* current_locked(const AddressKey& key, long long now_ms) {
    auto it = table.find(key);
    if (it == table.end()) return nullptr;
    if (now_ms - it->second.last_failure_ms > LOGIN_FAILURE_MEMORY_MS) {
        by_age.erase(it->second.place);
        table.erase(it);
        return nullptr;
    }
    return &it->second;
}

long long step_for(int failures) {
    int doublings = std::min(failures - FREE_FAILURES, 15);
    return std::min(FIRST_LOGIN_DELAY_MS << doublings, MAX_LOGIN_DELAY_MS);
}

}  // namespace

LoginTurn login_turn(const ClientAddress& addr, long long now_ms) {
    std::lock_guard guard(table_lock);
    Record* r = current_locked(address_key(addr), now_ms);
    if (r == nullptr || r->failures < FREE_FAILURES) return {0, false};
    long long turn = std::max(now_ms, r->next_turn_ms) + step_for(r->failures);
    if (turn - now_ms > MAX_LOGIN_DELAY_MS) return {0, true};
    r->next_turn_ms = turn;
    return {turn - now_ms, false};
}

void login_failed(const ClientAddress& addr, long long now_ms) {
    const AddressKey key = address_key(addr);
    std::lock_guard guard(table_lock);
    Record* r = current_locked(key, now_ms);
    if (r == nullptr) {
        if (table.size() >= static_cast<size_t>(MAX_LOGIN_ADDRESSES)) {
            table.erase(by_age.front());
            by_age.pop_front();
        }
        r = &table[key];
        r->place = by_age.insert(by_age.end(), key);
    } else {
        by_age.splice(by_age.end(), by_age, r->place);
    }
    r->failures++;
    r->last_failure_ms = now_ms;
}

long long login_clock_ms() { return steady_clock_ms(); }

int login_failures(const ClientAddress& addr, long long now_ms) {
    std::lock_guard guard(table_lock);
    Record* r = current_locked(address_key(addr), now_ms);
    return r == nullptr ? 0 : r->failures;
}

int login_failure_addresses() {
    std::lock_guard guard(table_lock);
    return static_cast<int>(table.size());
}

void forget_login_failures() {
    std::lock_guard guard(table_lock);
    table.clear();
    by_age.clear();
}
