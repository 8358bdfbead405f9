// Standard output modes and leaving the console.
#include "platform/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>

void console_line_buffered() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void detach_console() {
    fflush(stdout);
    fflush(stderr);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) close(null_fd);
    }
    // A new session has no controlling terminal, so closing the terminal no
    // longer ends the server. A process-group leader cannot start one; it
    // gives up its terminal instead.
    if (setsid() < 0) {
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty >= 0) {
            ioctl(tty, TIOCNOTTY);
            close(tty);
        }
    }
}

bool redirect_stdout(const char* name) {
    // Open first, so a failure leaves standard output as it was.
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    fflush(stdout);
    if (dup2(fd, STDOUT_FILENO) < 0) {
        close(fd);
        return false;
    }
    close(fd);
    // Unbuffered: every trace line reaches the file with its own write.
    setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
}
