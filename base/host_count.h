// Live connections per client address and in all, for the host_limit and
// max_connections settings. The accept loop counts a connection in before
// its session starts; the session counts it out when it ends, whichever way
// it ends. An IPv4 client counts by its address; an IPv6 client by its /64,
// the block one host usually holds whole (so a client cannot pass the limit
// by changing addresses in it).
#pragma once

#include "base/client_address.h"

// What host_connection_enter decided.
enum class HostEntry {
    entered,               // counted in
    over_host_limit,       // addr already holds host_limit connections
    over_max_connections,  // max_connections are live in all
};

// Counts one more connection from addr unless addr already holds host_limit
// of them or max_connections are live in all (0: no such limit). A refusal
// counts nothing in but adds one to the refused total.
HostEntry host_connection_enter(const ClientAddress& addr, int host_limit, int max_connections);

// Counts one connection from addr out; an address not counted is left alone.
void host_connection_leave(const ClientAddress& addr);

// Live connections now counted for addr (for IPv6: for its /64).
int host_connection_count(const ClientAddress& addr);
// Live connections counted in all.
int live_connection_count();
// Connections refused over either limit since the process started.
unsigned long refused_connection_count();
