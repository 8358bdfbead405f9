// Live connections per client address, for the host_limit setting. The
// accept loop counts a connection in before its session starts; the session
// counts it out when it ends, whichever way it ends.
#pragma once

#include <cstdint>

// Counts one more connection from addr unless it already holds limit of them
// (limit 0: no limit). False, and nothing counted, when over the limit.
bool host_connection_enter(uint32_t addr, int limit);

// Counts one connection from addr out; an address not counted is left alone.
void host_connection_leave(uint32_t addr);

// Live connections now counted for addr.
int host_connection_count(uint32_t addr);
