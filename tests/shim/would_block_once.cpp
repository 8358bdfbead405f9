// A fault injector preloaded into the server by an end-to-end test: the
// first send of more than 100 bytes on a non-blocking socket fails with
// EWOULDBLOCK, as a kernel would when the socket's buffer is full right after
// a writability wait. Every send is logged (socket, non-blocking, TCP_NODELAY)
// to the file named by ZOVO_SHIM_LOG, so the test can see each socket's mode.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<bool> failed_once{false};

void log_send(int fd, bool nonblocking) {
    const char* path = getenv("ZOVO_SHIM_LOG");
    if (!path) return;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "send fd=%d nonblocking=%d nodelay=%d\n", fd, nonblocking ? 1 : 0, nodelay ? 1 : 0);
        fclose(f);
    }
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    static SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    int fl = fcntl(fd, F_GETFL, 0);
    bool nonblocking = fl >= 0 && (fl & O_NONBLOCK);
    log_send(fd, nonblocking);
    if (nonblocking && n > 100 && !failed_once.exchange(true)) {
        if (const char* path = getenv("ZOVO_SHIM_LOG")) {
            if (FILE* f = fopen(path, "a")) {
                fprintf(f, "refused fd=%d\n", fd);
                fclose(f);
            }
        }
        errno = EWOULDBLOCK;
        return -1;
    }
    return real(fd, buf, n, flags);
}
