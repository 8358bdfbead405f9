// AsyncFile on POSIX AIO.
#include "platform/async_read.h"

#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

AsyncFile::~AsyncFile() { close(); }

bool AsyncFile::open(const char* path) {
    // Closing first ends any read still in flight on the previous descriptor before fd_ is
    // replaced.
    close();
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

bool AsyncFile::open_regular(const char* path) {
    close();
    fd_ = open_regular_descriptor(path, O_RDONLY);
    return fd_ >= 0;
}

bool AsyncFile::start(void* buf, size_t len, long offset) {
    // cb_ is the only control block, so a second read is refused until wait or close collects the
    // first.
    if (fd_ < 0 || in_flight_ || offset < 0) return false;
    memset(&cb_, 0, sizeof cb_);
    cb_.aio_fildes = fd_;
    cb_.aio_buf = buf;
    cb_.aio_nbytes = len;
    cb_.aio_offset = offset;
    // No completion signal is sent; wait learns the outcome by polling aio_error.
    cb_.aio_sigevent.sigev_notify = SIGEV_NONE;
    if (aio_read(&cb_) != 0) return false;
    in_flight_ = true;
    return true;
}

long AsyncFile::wait() {
    if (!in_flight_) return -1;
    // aio_suspend may return early, for instance on a signal, so the loop rechecks aio_error until
    // the read is no longer in progress.
    const struct aiocb* list[1] = {&cb_};
    while (aio_error(&cb_) == EINPROGRESS) aio_suspend(list, 1, nullptr);
    in_flight_ = false;
    if (aio_error(&cb_) != 0) {
        // aio_return is still called on failure, once per finished request, to release its state.
        aio_return(&cb_);
        return -1;
    }
    return static_cast<long>(aio_return(&cb_));
}

void AsyncFile::close() {
    if (in_flight_) {
        // The buffer may vanish right after this: the read must be over
        // (done or cancelled) before we return.
        if (aio_cancel(fd_, &cb_) != AIO_CANCELED) {
            const struct aiocb* list[1] = {&cb_};
            while (aio_error(&cb_) == EINPROGRESS) aio_suspend(list, 1, nullptr);
        }
        aio_return(&cb_);
        in_flight_ = false;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
