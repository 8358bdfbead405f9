// Clients that drip: C connections each send one byte every 10 s and never
// finish a line (on the plain port) or a handshake (on the TLS port: the bytes
// of a real ClientHello). Measures when the server cuts them (seconds from
// each one's first byte), what a fresh client sees meanwhile (the time to its
// greeting, sampled each second on the same port), and the server's resident
// memory and thread count at their peak.
//
//   drip_bench [--clients C] [--tls] [--sources loopback|spread] [--window S]
//              [--server PATH]
//
// Defaults: 1,000 clients on the plain port, from 127.0.0.1, watched for 75 s
// at most (the run ends earlier once all are cut). With --sources spread the
// clients come from 127.0.0.2, 127.0.0.3, ..., 32 from each (host_limit's
// value), which are not this machine. The server runs with the settings of
// the shipped sample: line_timeout 60, tls_handshake_timeout 30,
// max_connections 2000, host_limit 32 (a build that knows none of these keys
// ignores them). Talks to loopback only; raises its own open-file limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/tls_client.h"
#include "tests/support/test_certificates.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DRIP_GAP_MS = 10 * 1000;
constexpr int PER_SOURCE = 32;  // clients per source address with --sources spread
// A TLS connection closed this soon after its first byte was refused, not cut.
constexpr double REFUSED_WITHIN_S = 2.0;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// VmRSS (kB) and Threads of a process from /proc; -1 when unreadable.
void process_figures(pid_t pid, long* rss_kb, long* threads) {
    *rss_kb = -1;
    *threads = -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") in >> *rss_kb;
        if (key == "Threads:") in >> *threads;
        in.ignore(1 << 16, '\n');
    }
}

struct Dripper {
    int fd = -1;
    bool connected = false;
    bool closed = false;
    bool refused = false;  // the plain port's refusal line came
    size_t sent = 0;       // bytes of the drip sent so far
    std::string received;
    Clock::time_point first_byte{};
    Clock::time_point next_send{};
    double cut_after = -1;  // seconds from the first byte to the close
};

int open_nonblocking(const char* source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// A fresh client each second on the port under test: the milliseconds to its
// greeting, or -1 when it got none within 5 s (refused, cut, or too slow).
struct Probe {
    std::vector<double> ms;
    int failed = 0;
    std::mutex lock;
    std::atomic<bool> stop{false};

    void run(int port, bool tls) {
        while (!stop) {
            const Clock::time_point start = Clock::now();
            NntpClient c;
            bool ok = tls ? c.connect_tls(port) : c.connect(port);
            std::string line = ok ? c.read_line(5000) : "";
            const double took = seconds(start, Clock::now()) * 1000;
            {
                std::lock_guard<std::mutex> g(lock);
                if (line.rfind("200 ", 0) == 0)
                    ms.push_back(took);
                else
                    failed++;
            }
            c.close();
            const double left = 1000 - seconds(start, Clock::now()) * 1000;
            if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(left)));
        }
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 1000, window = 75;
    bool tls = false, spread = false;
    std::string binary;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tls") {
            tls = true;
        } else if (i + 1 < argc && a == "--clients") {
            clients = atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--window") {
            window = atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--sources") {
            spread = std::string(argv[++i]) == "spread";
        } else if (i + 1 < argc && a == "--server") {
            binary = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: drip_bench [--clients C] [--tls] [--sources loopback|spread] [--window S] "
                    "[--server PATH]\n");
            return 2;
        }
    }
    if (clients < 1 || clients > 20000 || window < 1 || window > 600) {
        fprintf(stderr, "clients 1..20000, window 1..600 s\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    ZovoServer server;
    if (!binary.empty()) server.set_binary(binary);
    serve_over(server, tls ? Transport::tls : Transport::clear);
    server.write_settings(
        "show_debug:0\nsock_gethost:0\nline_timeout: 60\ntls_handshake_timeout: 30\nmax_connections: 2000\n"
        "host_limit: 32\nlocal.test 1 0\n");
    if (!server.start()) {
        fprintf(stderr, "server did not start\n%s", server.console().c_str());
        return 1;
    }
    const int port = tls ? server.tls_port() : server.port();
    const std::string drip = tls ? client_hello() : std::string(1000, 'X');
    if (drip.size() < 20) {
        fprintf(stderr, "no ClientHello\n");
        return 1;
    }
    long idle_rss, idle_threads;
    process_figures(server.pid(), &idle_rss, &idle_threads);

    std::vector<Dripper> d(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        char source[32];
        snprintf(source, sizeof source, "127.0.0.%d", spread ? 2 + i / PER_SOURCE : 1);
        d[i].fd = open_nonblocking(source, port);
        if (d[i].fd < 0) {
            fprintf(stderr, "client %d: no socket from %s: %s\n", i, source, strerror(errno));
            return 1;
        }
    }

    Probe probe;
    std::thread probe_thread([&] { probe.run(port, tls); });

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(window);
    long peak_rss = idle_rss, peak_threads = idle_threads;
    Clock::time_point next_sample = start;
    std::vector<pollfd> fds(static_cast<size_t>(clients));
    char buf[4096];
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        if (now >= next_sample) {
            long rss, threads;
            process_figures(server.pid(), &rss, &threads);
            peak_rss = std::max(peak_rss, rss);
            peak_threads = std::max(peak_threads, threads);
            next_sample = now + std::chrono::seconds(1);
        }
        int open = 0;
        for (int i = 0; i < clients; ++i) {
            Dripper& c = d[i];
            fds[i].fd = c.closed ? -1 : c.fd;
            fds[i].events = static_cast<short>(c.connected ? POLLIN : POLLOUT);
            fds[i].revents = 0;
            if (!c.closed) open++;
            // Due bytes go out before the wait.
            if (c.connected && !c.closed && !c.refused && now >= c.next_send && c.sent < drip.size()) {
                if (send(c.fd, drip.data() + c.sent, 1, MSG_NOSIGNAL) == 1) {
                    if (c.sent == 0) c.first_byte = now;
                    c.sent++;
                }
                c.next_send = now + std::chrono::milliseconds(DRIP_GAP_MS);
            }
        }
        if (open == 0) break;
        poll(fds.data(), fds.size(), 100);
        const Clock::time_point after = Clock::now();
        for (int i = 0; i < clients; ++i) {
            Dripper& c = d[i];
            if (c.closed || fds[i].revents == 0) continue;
            if (!c.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    c.closed = true;
                    continue;
                }
                c.connected = true;
                c.next_send = after;
                continue;
            }
            long n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.received.append(buf, static_cast<size_t>(n));
                if (c.received.rfind("400 ", 0) == 0) c.refused = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            c.closed = true;
            if (!c.refused && c.sent > 0) c.cut_after = seconds(c.first_byte, after);
            // The TLS port refuses over a limit with the close alone.
            if (tls && c.cut_after >= 0 && c.cut_after < REFUSED_WITHIN_S) {
                c.refused = true;
                c.cut_after = -1;
            }
        }
    }
    const double ran = seconds(start, Clock::now());
    probe.stop = true;
    probe_thread.join();

    int refused = 0, cut = 0, open_at_end = 0, failed_connect = 0;
    std::vector<double> cut_times;
    for (Dripper& c : d) {
        if (c.refused) refused++;
        else if (c.cut_after >= 0) {
            cut++;
            cut_times.push_back(c.cut_after);
        } else if (!c.connected) failed_connect++;
        else if (!c.closed) open_at_end++;
        if (c.fd >= 0) close(c.fd);
    }
    std::vector<double> greet;
    int greet_failed;
    {
        std::lock_guard<std::mutex> g(probe.lock);
        greet = probe.ms;
        greet_failed = probe.failed;
    }
    printf("| port | sources | clients | refused at once | cut | still open | cut after first byte s (min / median / max) "
           "| fresh client's greeting ms (median / max), failed | RSS idle / peak MB | threads idle / peak | ran s |\n");
    printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    printf("| %s | %s | %d | %d | %d | %d%s | %.1f / %.1f / %.1f | %.1f / %.1f, %d of %zu | %.1f / %.1f | %ld / %ld | %.0f |\n",
           tls ? "TLS" : "plain", spread ? "127.0.0.2.. (32 each)" : "127.0.0.1", clients, refused, cut,
           open_at_end, failed_connect > 0 ? (" (+" + std::to_string(failed_connect) + " not connected)").c_str() : "",
           percentile(cut_times, 0), percentile(cut_times, 0.5), percentile(cut_times, 1), percentile(greet, 0.5),
           percentile(greet, 1), greet_failed, greet.size() + static_cast<size_t>(greet_failed), idle_rss / 1024.0,
           peak_rss / 1024.0, idle_threads, peak_threads, ran);
    return 0;
}
