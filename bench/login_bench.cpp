// Password guessing and logins under load, against the real server:
//
//   login_bench guess [--connections C] [--seconds S] [--server PATH]
//     C connections (default 64) from one address guess the password of a
//     user as fast as the server answers, reconnecting when cut, for S
//     seconds (default 20); prints the checked guesses per second. Run it
//     with --server naming an older build to compare.
//   login_bench users [--users N]
//     the server's resident memory with a users file of N users (default
//     100,000) against one without, and so the bytes per user.
//   login_bench flood [--connections C]
//     C connections (default 1,000), each from an address of its own, send
//     AUTHINFO PASS for a yescrypt user at once, while one reader keeps
//     asking GROUP; prints the login times, the reader's slowest answer and
//     the server's peak resident memory. Also one login alone, plain and
//     yescrypt, for the cost of a check.
//
// Starts zovo (this tree's build, or PATH) on a temporary spool; talks to
// 127.0.0.0/8 only; every loop is bounded in time. Raise `ulimit -n` above
// 2 C for the flood.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Made for "secret" with the system's libcrypt (yescrypt, its default cost).
const char* const YESCRYPT = "$y$j9T$3EzjRz1aokiUcwRQ3T7t51$nNWd3fzMGgl2lSBrRqxKA9TgOPvFv.Bravatwj6tDO6";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A process's resident memory in kB (VmRSS), or -1.
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        long value;
        if (key == "VmRSS:" && in >> value) return value;
    }
    return -1;
}

struct Options {
    std::string mode;
    int connections = -1;
    int seconds = 20;
    int users = 100000;
    std::string server;
};

bool start(ZovoServer& z, const Options& o, const std::string& settings) {
    if (!o.server.empty()) {
        char full[PATH_MAX];
        z.set_binary(realpath(o.server.c_str(), full) ? full : o.server);
    }
    z.write_settings(settings);
    return z.start();
}

int guess(const Options& o) {
    ZovoServer z;
    if (!start(z, o, "pass:ann secret\nlocal.open 1 0\nlocal.staff 2 0 %ann\n")) return 1;
    const int connections = o.connections > 0 ? o.connections : 64;
    std::atomic<long> checked{0}, refused{0}, reconnects{0};
    const auto until = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; t++)
        threads.emplace_back([&, t] {
            long n = 0;
            while (Clock::now() < until) {
                NntpClient c;
                if (!c.connect(z.port(), "127.0.0.9") || c.read_line(2000).substr(0, 4) != "200 ") {
                    usleep(10000);
                    continue;
                }
                reconnects++;
                if (c.command("AUTHINFO USER ann").substr(0, 3) != "381") continue;
                while (Clock::now() < until) {
                    // A patient guesser: it waits as long as the server makes it.
                    c.send("AUTHINFO PASS guess" + std::to_string(t) + "." + std::to_string(n++) + "\r\n");
                    const std::string reply = c.read_line(40000);
                    if (reply.empty()) break;  // cut (or slower than the read time-out): connect again
                    if (reply.find("Too many") != std::string::npos)
                        refused++;
                    else if (reply.substr(0, 3) == "481" || reply.substr(0, 3) == "281")
                        checked++;  // the old server answers 281 to a wrong password
                }
            }
        });
    for (auto& t : threads) t.join();
    // Answers still on their way when time ran out were counted as they came.
    printf("guess: %d connections from one address for %d s: %ld passwords checked (%.2f per second), "
           "%ld refused unchecked, %ld connections made\n",
           connections, o.seconds, checked.load(), checked.load() / static_cast<double>(o.seconds), refused.load(),
           reconnects.load());
    return 0;
}

int users(const Options& o) {
    long base = -1, full = -1;
    {
        ZovoServer z;
        if (!start(z, o, "local.open 1 0\n")) return 1;
        usleep(300000);
        base = rss_kb(z.pid());
    }
    {
        ZovoServer z;
        std::string text;
        for (int i = 0; i < o.users; i++) text += "reader" + std::to_string(i) + ":" + YESCRYPT + "\n";
        write_file(z.dir() + "/users", text);
        const auto t = Clock::now();
        if (!start(z, o, "users_file: users\nlocal.open 1 0\nlocal.staff 2 0 %reader77\n")) return 1;
        const double load = seconds_since(t);
        usleep(300000);
        full = rss_kb(z.pid());
        NntpClient c;
        c.connect(z.port());
        c.read_line();
        const auto l = Clock::now();
        c.command("AUTHINFO USER reader" + std::to_string(o.users - 1));
        const std::string reply = c.command("AUTHINFO PASS secret");
        printf("users: %d users (names ~%zu bytes, yescrypt hashes %zu bytes): started in %.2f s; last user's "
               "login %s in %.1f ms\n",
               o.users, std::string("reader12345").size(), strlen(YESCRYPT), load,
               reply.substr(0, 3).c_str(), seconds_since(l) * 1000);
    }
    printf("users: resident memory %ld kB without users, %ld kB with: %.0f bytes per user\n", base, full,
           (full - base) * 1024.0 / o.users);
    return 0;
}

// One login on a fresh connection; its AUTHINFO PASS round trip in ms.
double login_ms(int port, const char* from, const std::string& user, const std::string& password,
                std::string* reply) {
    NntpClient c;
    if (!c.connect(port, from) || c.read_line(10000).substr(0, 4) != "200 ") return -1;
    if (c.command("AUTHINFO USER " + user).substr(0, 3) != "381") return -1;
    const auto t = Clock::now();
    *reply = c.command("AUTHINFO PASS " + password).substr(0, 3);
    return seconds_since(t) * 1000;
}

int flood(const Options& o) {
    ZovoServer z;
    if (!start(z, o, "pass:ann secret\npass:yes " + std::string(YESCRYPT) +
                         "\nlocal.open 1 0\nlocal.staff 2 0 %ann %yes\n"))
        return 1;
    std::string reply;
    double plain = 1e9, hashed = 1e9;
    for (int i = 0; i < 5; i++) {
        plain = std::min(plain, login_ms(z.port(), "127.0.0.2", "ann", "secret", &reply));
        hashed = std::min(hashed, login_ms(z.port(), "127.0.0.2", "yes", "secret", &reply));
    }
    printf("flood: one login alone, best of 5: plain %.2f ms, yescrypt %.2f ms (%s)\n", plain, hashed,
           reply.c_str());

    const int connections = o.connections > 0 ? o.connections : 1000;
    std::vector<NntpClient> clients(static_cast<size_t>(connections));
    int ready = 0;
    for (int i = 0; i < connections; i++) {
        char from[32];
        snprintf(from, sizeof from, "127.1.%d.%d", i / 250, 1 + i % 250);
        NntpClient& c = clients[static_cast<size_t>(i)];
        if (!c.connect(z.port(), from) || c.read_line(10000).substr(0, 4) != "200 ") continue;
        if (c.command("AUTHINFO USER yes").substr(0, 3) == "381") ready++;
    }
    std::atomic<bool> done{false};
    std::atomic<long> peak_kb{0};
    double slowest_read = 0;
    long reads = 0;
    std::thread watcher([&] {
        while (!done) {
            peak_kb = std::max(peak_kb.load(), rss_kb(z.pid()));
            usleep(20000);
        }
    });
    NntpClient reader;
    reader.connect(z.port(), "127.0.0.3");
    reader.read_line();
    const auto t = Clock::now();
    // Every password line leaves before any answer is read: all wait at once.
    for (int i = 0; i < connections; i++)
        clients[static_cast<size_t>(i)].send(std::string("AUTHINFO PASS ") + (i % 2 == 0 ? "secret" : "wrong") + "\r\n");
    std::thread reading([&] {
        while (!done) {
            const auto r = Clock::now();
            if (reader.command("GROUP local.open").substr(0, 3) != "211") break;
            slowest_read = std::max(slowest_read, seconds_since(r) * 1000);
            reads++;
        }
    });
    int ok = 0, failed = 0, other = 0;
    double last = 0;
    for (auto& c : clients) {
        const std::string r = c.read_line(120000).substr(0, 3);
        if (r == "281") ok++;
        else if (r == "481") failed++;
        else other++;
        last = std::max(last, seconds_since(t));
    }
    done = true;
    reading.join();
    watcher.join();
    printf("flood: %d connections (%d ready) sent AUTHINFO PASS at once: %d accepted, %d refused, %d other; all "
           "answered within %.2f s (%.1f checks/s)\n",
           connections, ready, ok, failed, other, last, (ok + failed) / last);
    printf("flood: a reader meanwhile: %ld GROUP answers, slowest %.1f ms; server peak resident memory %ld kB\n",
           reads, slowest_read, peak_kb.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (argc < 2) {
        fprintf(stderr, "usage: login_bench guess|users|flood [--connections C] [--seconds S] [--users N] "
                        "[--server PATH]\n");
        return 2;
    }
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--connections") o.connections = atoi(argv[i + 1]);
        else if (a == "--seconds") o.seconds = std::clamp(atoi(argv[i + 1]), 1, 600);
        else if (a == "--users") o.users = std::clamp(atoi(argv[i + 1]), 1, 10000000);
        else if (a == "--server") o.server = argv[i + 1];
        else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    if (o.mode == "guess") return guess(o);
    if (o.mode == "users") return users(o);
    if (o.mode == "flood") return flood(o);
    fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
    return 2;
}
