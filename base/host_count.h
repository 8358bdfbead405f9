// Live connections per client address, for the host_limit setting. The
// accept loop counts a connection in before its session starts; the session
// counts it out when it ends, whichever way it ends. An IPv4 client counts
// by its address; an IPv6 client by its /64, the block one host usually
// holds whole (so a client cannot pass the limit by changing addresses in it).
#pragma once

#include "base/client_address.h"

// Counts one more connection from addr unless it already holds limit of them
// (limit 0: no limit). False, and nothing counted, when over the limit.
bool host_connection_enter(const ClientAddress& addr, int limit);

// Counts one connection from addr out; an address not counted is left alone.
void host_connection_leave(const ClientAddress& addr);

// Live connections now counted for addr (for IPv6: for its /64).
int host_connection_count(const ClientAddress& addr);
