// Process-wide state shared by the main thread, the expire thread and the
// session threads, and the routines that act on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/client_address.h"
#include "platform/sync.h"

extern int console_enabled;
extern char settings_path[544];
extern char module_path[513];
extern char host_name[41];

// store_lock guards the store: the header cache (its entries, recency lists,
// hash index, pin counts and counters), the pending head loads, the group
// table's numbers (low, high and count change only under it; listings may
// read them without it), the present-number sets and the overview lines kept
// with them, mess.max and the moves of article files aside, and the rebuild
// of all of these at a restart. It does
// not guard what a pinned entry's holder reads: a pin keeps an entry from
// being evicted, not from being read. It is recursive. A function that must
// be called with it held ends in _locked and checks that in debug builds;
// every other store function takes it itself.
//
// StoreLock counts, per thread, how often the calling thread holds it, so the
// check needs nothing from the lock's owner. Take it as a StoreLock
// (std::lock_guard guard(store_lock)): a guard of the base type RecursiveLock
// locks it without counting.
class StoreLock : public RecursiveLock {
public:
    void lock() {
        RecursiveLock::lock();
        ++held_here_;
    }
    void unlock() {
        --held_here_;
        RecursiveLock::unlock();
    }
    // Whether the calling thread holds the lock (taken as a StoreLock).
    static bool held_by_this_thread() { return held_here_ > 0; }

private:
    static thread_local int held_here_;
};

extern StoreLock store_lock;

// Debug-build checks of the lock contract: a _locked function starts with
// expect_store_lock_held(); a function that lets go of the lock to wait
// (a head read from disk) starts with expect_store_lock_free(). Both cost
// nothing in a release build.
#ifdef NDEBUG
inline void expect_store_lock_held() {}
inline void expect_store_lock_free() {}
#else
void expect_store_lock_held();
void expect_store_lock_free();
#endif
extern Semaphore* restart_semaphore;  // null when it could not be created

extern std::atomic<int> busy_count;  // commands running, plus an expire check
extern std::atomic<int> restart_pending;
extern std::atomic<int> restart_requested;
extern std::atomic<int> exit_requested;
extern std::atomic<int> expire_requested;
extern std::atomic<int> settings_generation;
extern std::atomic<int> handover_flag;

// Brackets every command (and every expire check) so a restart can wait until
// no command runs.
void command_begin();
void command_end();

// Writes text and a newline to standard output while console output is on.
void report_message(const char* text);

// Reports text and ends the process with status 1.
[[noreturn]] void fatal_error(const char* text);

// Ends the process with status after flushing standard output and error.
// Other threads may still be running and reading the store, so nothing is
// torn down first: the system reclaims memory, sockets and files.
[[noreturn]] void end_process(int status);

// Reverse lookup of a client address (either family) when sock_gethost is
// set; false when there is no host name.
bool lookup_client_host(const ClientAddress& addr, char* name, size_t size);
