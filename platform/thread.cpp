// Detached pthreads with a chosen stack size, per-thread nice values as
// priorities, and sleeping.
#include "platform/thread.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

void* thread_entry(void* p)
{
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return nullptr;
}

}  // namespace

bool start_thread(void (*fn)(void*), void* arg, size_t stack_size)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    size_t size = stack_size < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stack_size;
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

void set_thread_priority(int level)
{
    // Linux keeps a nice value per thread; five steps of five cover the range
    // without reaching the extremes.
    static const int nice_of_level[5] = {10, 5, 0, -5, -10};
    if (level < -2 || level > 2) return;
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    // Without the right to raise priority the call fails with EACCES or
    // EPERM; the thread then keeps its current value.
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_of_level[level + 2]);
}

void sleep_seconds(int seconds)
{
    if (seconds > 0) sleep_milliseconds(seconds * 1000);
}

void sleep_milliseconds(int ms)
{
    if (ms <= 0) return;
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
