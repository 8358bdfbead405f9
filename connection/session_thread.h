// The session thread: one per connection, from the greeting to the end.
#pragma once

#include "base/client_address.h"

// What the accept loop hands to a new session thread.
struct HandOver {
    ClientAddress client_addr;
    int socket;
    bool tls;  // accepted on the TLS port: the session starts with the handshake
};

// Thread body of one connection; arg points to the accept loop's HandOver.
void session_thread(void* arg);

// Stack bytes a session thread needs for the current settings: both buffers,
// 12288 bytes for the session's own frames, the platform's headroom, two
// more output blocks when article files are read asynchronously, and 32768
// bytes for the TLS library when a certificate is set.
unsigned long session_stack_size();
