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

extern RecursiveLock store_lock;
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
