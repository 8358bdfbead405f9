// Threads with a chosen stack size, thread priorities and sleeping.
#pragma once

#include <cstddef>

// Starts a detached thread running fn(arg) with stack_size bytes of stack
// for its own frames (rounded up to what the system accepts; what the C
// library keeps at the top of a thread's stack comes on top). Returns false
// when it could not be started; fn is then never called.
bool start_thread(void (*fn)(void*), void* arg, size_t stack_size);

// Sets the calling thread's priority: -2 lowest, -1 below normal, 0 normal,
// 1 above normal, 2 highest. Other values, and a raise the system refuses,
// change nothing.
void set_thread_priority(int level);

void sleep_seconds(int seconds);
void sleep_milliseconds(int ms);

// Extra stack bytes each thread gets on top of what a design budget asks for,
// for the C library's name lookups and formatted printing on this platform.
constexpr size_t THREAD_STACK_HEADROOM = 64 * 1024;
