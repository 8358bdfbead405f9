// Stop and reload signals on POSIX: handlers that set a flag and write a
// byte into a pipe, the signals blocked outside the accept loop's wait, and
// ppoll to let them in there. The pipe wakes the wait also when the handler
// runs on a thread the program did not start (a sanitizer's own thread
// does not have the signals blocked).
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace {

volatile sig_atomic_t stop_seen = 0;
volatile sig_atomic_t reload_seen = 0;
int wake_pipe[2] = {-1, -1};

// The mask of the main thread before the signals were blocked: the one
// ppoll waits under.
sigset_t waiting_mask;

void on_signal(int number) {
    int saved = errno;
    if (number == SIGHUP)
        reload_seen = 1;
    else
        stop_seen = 1;
    wake_signal_wait();
    errno = saved;
}

void drain_wake_pipe() {
    char bytes[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

void install_signal_handlers() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGHUP);

    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

SignalWait wait_readable_or_signal(int fd, int timeout_ms, int other_fd) {
    const int fds[2] = {fd, other_fd};
    return wait_readable_or_signal(fds, 2, timeout_ms);
}

SignalWait wait_readable_or_signal(const int* fds, int count, int timeout_ms) {
    if (count > SIGNAL_WAIT_MAX_FDS) count = SIGNAL_WAIT_MAX_FDS;
    if (count < 0) count = 0;
    struct timespec limit;
    struct timespec* limit_or_none = nullptr;
    if (timeout_ms >= 0) {
        limit.tv_sec = timeout_ms / 1000;
        limit.tv_nsec = (timeout_ms % 1000) * 1000000L;
        limit_or_none = &limit;
    }
    for (;;) {
        // A signal that came while blocked is delivered as ppoll lets it
        // in, so none is missed between the check and the wait.
        if (stop_seen || reload_seen) return SIGNAL_WAIT_WOKEN;
        struct pollfd p[1 + SIGNAL_WAIT_MAX_FDS]{};
        p[0].fd = wake_pipe[0];
        p[0].events = POLLIN;
        for (int i = 0; i < count; i++) {
            p[1 + i].fd = fds[i];  // ignored by ppoll while -1
            p[1 + i].events = POLLIN;
        }
        int r = ppoll(p, static_cast<nfds_t>(1 + count), limit_or_none, &waiting_mask);
        if (r > 0 && (p[0].revents & POLLIN)) {
            drain_wake_pipe();
            return SIGNAL_WAIT_WOKEN;
        }
        if (r == 0) return SIGNAL_WAIT_TIMED_OUT;
        // A signal's handler has set its flag: the check above returns.
        if (r < 0 && errno == EINTR) continue;
        return SIGNAL_WAIT_READY;
    }
}

void wake_signal_wait() {
    if (wake_pipe[1] < 0) return;
    char byte = 1;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);  // a full pipe already wakes the wait
    (void)ignored;
}

int take_signals() {
    int taken = 0;
    if (stop_seen) taken |= SIGNAL_STOP;
    if (reload_seen) taken |= SIGNAL_RELOAD;
    stop_seen = 0;
    reload_seen = 0;
    return taken;
}
