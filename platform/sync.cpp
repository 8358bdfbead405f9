// The restart semaphore on a POSIX unnamed semaphore, capped at one.
#include "platform/sync.h"

#include <cerrno>

Semaphore::Semaphore() { valid_ = sem_init(&sem_, 0, 0) == 0; }

Semaphore::~Semaphore() {
    if (valid_) sem_destroy(&sem_);
}

void Semaphore::release() {
    if (!valid_) return;
    // Only releases raise the count, and they are serialised here, so the
    // count read here can only fall before the post: it never goes above 1.
    std::lock_guard<std::mutex> guard(release_mutex_);
    int value = 0;
    if (sem_getvalue(&sem_, &value) == 0 && value >= 1) return;
    sem_post(&sem_);
}

void Semaphore::wait() {
    if (!valid_) return;
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

bool Semaphore::try_wait() {
    if (!valid_) return false;
    int r;
    while ((r = sem_trywait(&sem_)) != 0 && errno == EINTR) {
    }
    return r == 0;
}
