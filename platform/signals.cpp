// Stop and reload signals on POSIX: handlers that set a flag, the signals
// blocked outside the accept loop's wait, and ppoll to let them in there.
#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>

namespace {

volatile sig_atomic_t stop_seen = 0;
volatile sig_atomic_t reload_seen = 0;

// The mask of the main thread before the signals were blocked: the one
// ppoll waits under.
sigset_t waiting_mask;

void on_signal(int number)
{
    if (number == SIGHUP)
        reload_seen = 1;
    else
        stop_seen = 1;
}

}  // namespace

void install_signal_handlers()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGHUP);

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool wait_readable_or_signal(int fd)
{
    for (;;) {
        // A signal that came while blocked is delivered as ppoll lets it
        // in, so none is missed between the check and the wait.
        if (stop_seen || reload_seen) return false;
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        int r = ppoll(&p, 1, nullptr, &waiting_mask);
        // On a failed wait the blocking accept waits instead, as it would
        // without signals.
        if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
}

int take_signals()
{
    int taken = 0;
    if (stop_seen) taken |= SIGNAL_STOP;
    if (reload_seen) taken |= SIGNAL_RELOAD;
    stop_seen = 0;
    reload_seen = 0;
    return taken;
}
