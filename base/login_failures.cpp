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
    int in_flight = 0;  // checks granted a turn and not yet done
    long long last_failure_ms = 0;
    long long next_turn_ms = 0;  // when the latest turn given out falls due
    std::list<AddressKey>::iterator place;
};

std::mutex table_lock;
std::unordered_map<AddressKey, Record, AddressKeyHash> table;
std::list<AddressKey> by_age;  // least recently used first

void erase_locked(std::unordered_map<AddressKey, Record, AddressKeyHash>::iterator it) {
    by_age.erase(it->second.place);
    table.erase(it);
}

// The record of key, its failures forgotten when a minute has passed since
// the last; a record with nothing left to count goes. With create, a
// missing record is made (the least recently used one dropped when the
// table is full). Called with table_lock held.
Record* current_locked(const AddressKey& key, long long now_ms, bool create) {
    auto it = table.find(key);
    if (it != table.end()) {
        Record& r = it->second;
        if (now_ms - r.last_failure_ms > LOGIN_FAILURE_MEMORY_MS) r.failures = 0;
        if (r.failures > 0 || r.in_flight > 0 || create) {
            by_age.splice(by_age.end(), by_age, r.place);
            return &r;
        }
        erase_locked(it);
        return nullptr;
    }
    if (!create) return nullptr;
    if (table.size() >= static_cast<size_t>(MAX_LOGIN_ADDRESSES)) erase_locked(table.find(by_age.front()));
    Record& r = table[key];
    r.place = by_age.insert(by_age.end(), key);
    return &r;
}

long long step_for(int failures) {
    int doublings = std::min(failures - FREE_FAILURES, 15);
    return std::min(FIRST_LOGIN_DELAY_MS << doublings, MAX_LOGIN_DELAY_MS);
}

}  // namespace

LoginTurn login_turn(const ClientAddress& addr, long long now_ms) {
    std::lock_guard guard(table_lock);
    Record* r = current_locked(address_key(addr), now_ms, true);
    // Checks still running count as failures: many connections at once get
    // no more free checks than one.
    const int counted = r->failures + r->in_flight;
    if (counted < FREE_FAILURES) {
        r->in_flight++;
        return {0, false};
    }
    long long turn = std::max(now_ms, r->next_turn_ms) + step_for(counted);
    // No turn within the longest wait: the check is refused, but only after
    // that wait, so a client cannot spin on refusals.
    if (turn - now_ms > MAX_LOGIN_DELAY_MS) return {MAX_LOGIN_DELAY_MS, true};
    r->next_turn_ms = turn;
    r->in_flight++;
    return {turn - now_ms, false};
}

void login_checked(const ClientAddress& addr, bool failed, long long now_ms) {
    std::lock_guard guard(table_lock);
    Record* r = current_locked(address_key(addr), now_ms, failed);
    if (r == nullptr) return;
    if (r->in_flight > 0) r->in_flight--;
    if (!failed) return;
    r->failures++;
    r->last_failure_ms = now_ms;
}

void login_failed(const ClientAddress& addr, long long now_ms) {
    std::lock_guard guard(table_lock);
    Record* r = current_locked(address_key(addr), now_ms, true);
    r->failures++;
    r->last_failure_ms = now_ms;
}

long long login_clock_ms() { return steady_clock_ms(); }

int login_failures(const ClientAddress& addr, long long now_ms) {
    std::lock_guard guard(table_lock);
    Record* r = current_locked(address_key(addr), now_ms, false);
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
