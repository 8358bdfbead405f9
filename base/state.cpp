// The process-wide state and the routines every subsystem uses on it: the
// command bracket of the restart protocol, console messages, fatal errors and
// the client host lookup.
#include "base/state.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "platform/net.h"
#include "platform/signals.h"

int console_enabled = 1;
char settings_path[544];
char module_path[513];
char host_name[41] = "quor";

StoreLock store_lock;
thread_local int StoreLock::held_here_ = 0;
Semaphore* restart_semaphore = nullptr;

std::atomic<int> busy_count{0};
std::atomic<int> restart_pending{0};
std::atomic<int> restart_requested{0};
std::atomic<int> exit_requested{0};
std::atomic<int> expire_requested{0};
std::atomic<int> settings_generation{0};
std::atomic<int> handover_flag{1};

void command_begin() { busy_count.fetch_add(1); }

// The command_end that leaves no command running while a restart is
// requested counts restart_pending down; the one that reaches 0 lets the main
// thread go on with the rebuild. Later ones go below 0 and release nothing.
// While a restart or a stop waits for the running commands, the last one to
// end also wakes the main thread's wait.
void command_end() {
    if (busy_count.fetch_sub(1) - 1 != 0) return;
    if (restart_requested.load() && restart_pending.fetch_sub(1) - 1 == 0 && restart_semaphore != nullptr)
        restart_semaphore->release();
    if (restart_requested.load() || exit_requested.load()) wake_signal_wait();
}

void report_message(const char* text) {
    if (console_enabled) printf("%s\n", text);
}

void end_process(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

void fatal_error(const char* text) {
    report_message(text);
    end_process(1);
}

bool lookup_client_host(const ClientAddress& addr, char* name, size_t size) {
    if (!settings.sock_gethost) return false;
    return net_reverse_lookup(addr.net(), name, size);
}

#ifndef NDEBUG
// A broken lock contract is a programming error: it stops the process at
// once, where a debugger or the sanitizers show the caller.
void expect_store_lock_held() {
    if (StoreLock::held_by_this_thread()) return;
    fputs("store_lock is not held by the calling thread\n", stderr);
    abort();
}

void expect_store_lock_free() {
    if (!StoreLock::held_by_this_thread()) return;
    fputs("store_lock is held by the calling thread\n", stderr);
    abort();
}
#endif
