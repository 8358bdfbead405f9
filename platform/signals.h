// The signals a service manager sends: SIGTERM and SIGINT ask the server to
// stop, SIGHUP to read its settings and spool again.
//
// They are blocked in every thread and let through only while the accept
// loop waits for a connection, so no other thread's system call is ever
// interrupted and the handler runs on the main thread, where it only records
// which signal came.
#pragma once

enum SignalRequest {
    SIGNAL_STOP = 1,    // SIGTERM or SIGINT
    SIGNAL_RELOAD = 2,  // SIGHUP
};

// Installs the handlers and blocks the signals in the calling thread. Call
// from the main thread before any other thread starts: new threads inherit
// the blocked set.
void install_signal_handlers();

// Waits until fd is readable, letting the signals through for the time of
// the wait. False when a signal ended the wait; true when fd is readable (or
// the wait itself failed, so the caller's accept waits instead).
bool wait_readable_or_signal(int fd);

// The signals received since the last call, as SignalRequest bits; clears them.
int take_signals();
