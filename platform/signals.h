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

// What ended a wait_readable_or_signal.
enum SignalWait {
    SIGNAL_WAIT_READY = 0,      // fd is readable (or the wait itself failed)
    SIGNAL_WAIT_WOKEN = 1,      // a signal came, or another thread woke the wait
    SIGNAL_WAIT_TIMED_OUT = 2,  // timeout_ms passed
};

// Waits until fd (or other_fd) is readable, letting the signals through for
// the time of the wait. Either may be -1 (only a signal, a wake-up or the
// time-out ends the wait); timeout_ms below 0 waits without limit. On a
// failed wait the result is SIGNAL_WAIT_READY, so the caller's accept waits
// instead.
SignalWait wait_readable_or_signal(int fd, int timeout_ms = -1, int other_fd = -1);
// The same for any of count descriptors (at most SIGNAL_WAIT_MAX_FDS; those
// past it are not waited for).
constexpr int SIGNAL_WAIT_MAX_FDS = 64;
SignalWait wait_readable_or_signal(const int* fds, int count, int timeout_ms);

// Ends a wait_readable_or_signal under way (or the next one) as a signal
// would, from any thread: the main thread then looks at the request flags.
void wake_signal_wait();

// The signals received since the last call, as SignalRequest bits; clears them.
int take_signals();
