// Detached pthreads with a chosen stack size, per-thread nice values as
// priorities, and sleeping.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>

namespace {

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

void* thread_entry(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return nullptr;
}

// Bytes of a new thread's stack mapping that are gone before its function
// runs: the C library puts the thread's static TLS and control block at the
// top of the stack it is given. That is a few KB normally, but hundreds of KB
// in a ThreadSanitizer build; unaccounted, a session's buffers would run past
// the end of its stack.
size_t measured_overhead = 0;

void* measure_entry(void*) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            char here;
            uintptr_t top = reinterpret_cast<uintptr_t>(addr) + size;
            uintptr_t used = top - reinterpret_cast<uintptr_t>(&here);
            if (used < size) measured_overhead = used;
        }
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

size_t stack_overhead() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_attr_t attr;
        pthread_t id;
        if (pthread_attr_init(&attr) != 0) return;
        // Large enough for any static TLS the runtime may carry.
        pthread_attr_setstacksize(&attr, 8u << 20);
        if (pthread_create(&id, &attr, measure_entry, nullptr) == 0) pthread_join(id, nullptr);
        pthread_attr_destroy(&attr);
    });
    return measured_overhead;
}

}  // namespace

bool start_thread(void (*fn)(void*), void* arg, size_t stack_size) {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    size_t size = stack_size + stack_overhead();
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    size = (size + page - 1) / page * page;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, size) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    ThreadStart* start = ok ? new (std::nothrow) ThreadStart{fn, arg} : nullptr;
    pthread_t id;
    if (start != nullptr && pthread_create(&id, &attr, thread_entry, start) != 0) {
        delete start;
        start = nullptr;
    }
    pthread_attr_destroy(&attr);
    return start != nullptr;
}

void set_thread_priority(int level) {
    // Linux keeps a nice value per thread; five steps of five cover the range
    // without reaching the extremes.
    static const int nice_of_level[5] = {10, 5, 0, -5, -10};
    if (level < -2 || level > 2) return;
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    // Without the right to raise priority the call fails with EACCES or
    // EPERM; the thread then keeps its current value.
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_of_level[level + 2]);
}

void sleep_seconds(int seconds) {
    if (seconds > 0) sleep_milliseconds(seconds * 1000);
}

void sleep_milliseconds(int ms) {
    if (ms <= 0) return;
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
