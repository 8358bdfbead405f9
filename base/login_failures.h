// Failed logins per client address (an IPv6 client by its /64), to slow
// password guessing: after FREE_FAILURES failures from one address, each
// further password check from it waits its turn, the turns spaced by a step
// that doubles with each failure up to MAX_LOGIN_DELAY_MS. Turns are given
// out per address, so many connections from one address guess no faster
// than one. An address is forgotten once a minute passes without a failure
// from it; the table holds at most MAX_LOGIN_ADDRESSES (the address least
// recently failed is dropped first).
#pragma once

#include "base/client_address.h"

constexpr int FREE_FAILURES = 3;
constexpr long long FIRST_LOGIN_DELAY_MS = 1000;
constexpr long long MAX_LOGIN_DELAY_MS = 30000;
constexpr long long LOGIN_FAILURE_MEMORY_MS = 60000;
constexpr int MAX_LOGIN_ADDRESSES = 16384;

// What a password check from an address must do now (now_ms: a steady
// clock's milliseconds). A turn that is not refused is a check in flight
// until login_checked: checks in flight count as failures for the turns of
// others, so many connections at once get no more free checks than one.
struct LoginTurn {
    long long wait_ms;  // wait this long before the check (0: at once)
    bool refused;       // no turn within MAX_LOGIN_DELAY_MS: wait that long, then refuse unchecked
};
LoginTurn login_turn(const ClientAddress& addr, long long now_ms);

// Ends a check that login_turn let through: failed or not (a success, or a
// connection gone before its check).
void login_checked(const ClientAddress& addr, bool failed, long long now_ms);

// Counts a failed login from addr at now_ms that had no turn (refused).
void login_failed(const ClientAddress& addr, long long now_ms);

// The clock the table is kept by: a steady clock's milliseconds.
long long login_clock_ms();

// Failures now counted for addr (for IPv6, its /64); for tests.
int login_failures(const ClientAddress& addr, long long now_ms);
// Addresses in the table; for tests.
int login_failure_addresses();
// Empties the table (tests).
void forget_login_failures();
