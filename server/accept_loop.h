// The accept loop, and the START / ReSTART and connection lines that it and
// the entry point write to the console and the connection log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/client_address.h"
#include "base/log_file.h"  // expand_time_pattern, format_time_line, append_log_text

// Listens on the port and TLS port settings (on the listen: addresses, or
// on every IPv6 and IPv4 address) and hands each accepted connection to a
// session thread. Returns 0 when a restart is to be carried out (every
// running command has finished) and 1 when the server is to stop. Ends the
// process with status 1 when the listening socket cannot be set up.
int accept_loop();

// The marker lines; each takes the time as its "%s".
extern const char CONSOLE_START_LINE[];
extern const char LOG_START_LINE[];
extern const char RESTART_LINE[];

// Appends the connection line of a client to the log file: time, address
// (an IPv4 one in a 16-character field, an IPv6 one at least as wide),
// host name (or "---unknown---" when host is null), and "==no permission=="
// for a refused connection.
// A note, when given, takes the place of "==no permission==".
void write_connection_log(const ClientAddress& addr, const char* host, bool refused,
                          const char* note = nullptr);
