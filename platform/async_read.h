// Asynchronous reads of a file at an offset, used to read the next block of an
// article while the previous one is being sent.
#pragma once

#include <aio.h>
#include <cstddef>

// One file opened for asynchronous reads with at most one read in flight.
// The destructor waits for (or cancels) a read in flight before closing, so
// the buffer it writes into may go away right after.
class AsyncFile {
public:
    AsyncFile() = default;
    ~AsyncFile();
    AsyncFile(const AsyncFile&) = delete;
    AsyncFile& operator=(const AsyncFile&) = delete;

    // Opens path whatever it is (a FIFO too).
    bool open(const char* path);
    // Opens path only when it is a regular file and not a link, without
    // waiting on a FIFO put in its place (as open_regular_file).
    bool open_regular(const char* path);
    bool is_open() const { return fd_ >= 0; }
    // The open file's descriptor (-1 when none), for status and plain reads.
    int descriptor() const { return fd_; }
    // Starts reading up to len bytes at offset into buf; false if it could not start.
    bool start(void* buf, size_t len, long offset);
    // Waits for the read in flight; bytes read (0 at end of file) or -1 on error.
    long wait();
    void close();

private:
    int fd_ = -1;
    bool in_flight_ = false;
    struct aiocb cb_ {};
};
