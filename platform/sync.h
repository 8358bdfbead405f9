// Locks, semaphore and counters used across threads.
#pragma once

#include <semaphore.h>
#include <mutex>

// The one process-wide recursive lock; a thread may take it again while it
// already holds it.
class RecursiveLock {
public:
    void lock() {
        mutex_.lock();
        ++depth_;
    }
    void unlock() {
        --depth_;
        mutex_.unlock();
    }
    // How many times the calling thread holds the lock; ask only while
    // holding it (1: releasing it once lets other threads in).
    int depth() const { return depth_; }

private:
    std::recursive_mutex mutex_;
    int depth_ = 0;  // changed only by the thread that holds mutex_
};

// An unnamed semaphore with an initial count of 0 and a maximum count of 1:
// a release while the count is already 1 changes nothing.
class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    bool valid() const { return valid_; }
    void release();   // count to 1 (stays 1 if already 1)
    void wait();      // waits without time-out until the count is 1, then takes it
    bool try_wait();  // takes the count if it is 1; false at once otherwise

private:
    sem_t sem_;
    bool valid_ = false;
    std::mutex release_mutex_;
};
