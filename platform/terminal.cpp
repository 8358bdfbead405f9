// Secret input: echo turned off with termios for the one line read, and
// restored whatever happens (a signal while typing included).
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

struct termios saved;
volatile sig_atomic_t echo_off = 0;

void restore_echo() {
    if (echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    echo_off = 0;
}

// An interrupt while the echo is off gives the terminal back as it was.
void on_interrupt(int signal) {
    restore_echo();
    std::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

bool input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool read_secret_line(const char* prompt, std::string* line, size_t limit) {
    line->clear();
    const bool terminal = input_is_terminal();
    if (terminal) {
        fputs(prompt, stderr);
        fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
            std::signal(SIGINT, on_interrupt);
            std::signal(SIGTERM, on_interrupt);
            if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) echo_off = 1;
        }
    }
    bool ok = false;
    bool too_long = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0) break;
        if (n == 0) {
            ok = !line->empty() && !too_long;  // a last line without its newline
            break;
        }
        if (c == '\n') {
            ok = !too_long;
            break;
        }
        if (line->size() < limit + 1)
            line->push_back(c);
        else
            too_long = true;
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->size() > limit) ok = false;
    if (terminal) {
        restore_echo();
        fputs("\n", stderr);
    }
    if (!ok) {
        std::fill(line->begin(), line->end(), '\0');
        line->clear();
    }
    return ok;
}
