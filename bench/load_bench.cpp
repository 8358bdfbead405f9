// Load tool for NNTP servers: throughput, latency and connection handling of
// zovo (started on a generated spool) or of any server on a loopback port.
// Every run is bounded in time and count and talks to 127.0.0.0/8 only.
//
// Usage:
//   load_bench [--workload W] [--clients C] [--seconds T] [--articles N]
//              [--count M] [--window K] [--quickack] [--cpu] [--seed S]
//              [--set 'key:value' ...] [--server PATH] [--tls | --starttls]
//              [--port P --group NAME [--load-by-post N] [--pid PID]]
//
// Workloads (W):
//   article  C clients send GROUP, then ARTICLE of random numbers for T s.
//   xover    C clients walk the whole group with XOVER in chunks of 1,000
//            numbers, again and again, for T s; ops are overview lines.
//   xhdr     the same with XHDR Subject; ops are header lines.
//   post     C clients POST articles of about 1 KB for T s.
//   connect  C clients connect, read the greeting and QUIT, for T s.
//   idle     --idle K connections are opened all at once (non-blocking
//            connects, then every greeting awaited); reports how long that
//            took, how many failed, and the server's resident memory per
//            connection (of a server that forks a process per connection,
//            --pid being the listening parent: the memory each child process
//            holds privately).
//   pipeline one client, a batch downloader: sends M `ARTICLE <message-id>`
//            commands (the group's articles in order, wrapping) written
//            ahead of the replies, at most K unanswered at a time (--window,
//            0 = all of them at once), and reads every reply, checking that
//            each names the message-id asked for.
//   seqpost  one client POSTs M articles of about 1 KB one after another
//            (--mixed: bodies of the article set's sizes, as --load-by-post).
//   For these two, T is only a time limit (default 600 s): the row gives how
//   many of the M were done and the total seconds they took.
//   For article, xover, xhdr, post and connect, the T s start when every client
//   has connected and selected the group (a burst of connections or
//   handshakes that a server is slow to accept is not counted in its rate;
//   failures to connect still are).
//
// Without --port, zovo (this tree's build, or --server PATH) is started on a
// spool of N articles in the group "bench" (80% of 1-2 KB, 20% of 5-50 KB,
// the same set for the same seed), with the generated zovo.rc plus --set
// lines. With --port, the server on 127.0.0.1:P is used; --load-by-post N
// first posts N such articles to --group (so any server gets the same set).
// --quickack makes the clients acknowledge every receive at once instead of
// the system's delayed acknowledgements of an ordinary client.
//
// --cpu (article, xover, xhdr, post): the row gets the server's CPU time (user and
// system) over the timed period per operation, in microseconds, and how
// many cores that kept busy. The server is the started zovo or the process
// --pid names; the CPU of its child processes is counted with it (a server
// that forks one per connection), that of other processes (a separate
// storage daemon) is not.
//
// --tls: every connection starts with the TLS handshake (a started zovo gets
// a self-signed pair made for the run and a TLS port; with --port, P is
// taken to be a TLS port). --starttls: every connection sends STARTTLS
// after the greeting and goes on over TLS (a started zovo gets the pair).
// The handshake counts in the connect workload's time; idle connections are
// then opened one after another, each greeted, instead of all at once.
//
// Output: one table row: workload, clients, ops/s, MB/s received (posted, for
// seqpost), p50 and p99 latency of one operation, errors by kind.
//
// The pipeline's message-ids: of a started zovo they follow from the spool it
// was given, so its header cache starts cold; a server on --port is asked for
// them with XOVER over the group before the clock starts.
//
// Defaults: W article, N 10000, C 8, T 10, M 10000, K 100. Limits: T <= 600,
// C <= 1024, K <= 20000 (idle connections or window), N, M <= 1000000.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/article_set.h"
#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace {

using bench::bench_body;
using bench::bench_headers;
using bench::body_sizes;
using bench::GROUP_ID;
using bench::HOST;

struct Options {
    std::string workload = "article";
    int articles = 10000;
    int clients = 8;
    int seconds = 10;
    int idle = 0;
    int port = 0;
    int pid = 0;
    int load_by_post = 0;
    int count = 10000;  // pipeline and seqpost: operations in the batch
    int window = 100;   // pipeline: unanswered commands at most, 0 = all
    bool seconds_given = false;
    bool mixed = false;  // seqpost: the article set's sizes instead of 1 KB
    bool quickack = false;
    bool cpu = false;  // report the server's CPU time per operation
    unsigned seed = 1;
    std::string group = "bench";
    std::string server;          // zovo binary to start instead of this tree's
    std::string extra_settings;  // zovo.rc lines from --set
    Transport transport = Transport::clear;
};

// How every connection of the run reaches the server (--tls, --starttls).
Transport transport = Transport::clear;

// Marks the rows of a run over TLS.
const char* transport_suffix() {
    return transport == Transport::tls ? " (tls)" : transport == Transport::starttls ? " (starttls)" : "";
}

void usage(FILE* out) {
    fputs(
        "usage: load_bench [--workload article|xover|xhdr|post|connect|idle|pipeline|seqpost]\n"
        "                  [--clients C] [--seconds T] [--articles N] [--idle K]\n"
        "                  [--count M] [--window K] [--mixed] [--quickack] [--cpu] [--seed S]\n"
        "                  [--set 'key:value' ...] [--server PATH] [--tls | --starttls]\n"
        "                  [--port P [--group NAME] [--load-by-post N] [--pid PID]]\n"
        "Starts zovo on a generated spool of N articles (or uses the server on\n"
        "127.0.0.1:P) and runs the workload with C clients for T seconds; prints\n"
        "ops/s, MB/s, p50/p99 latency and errors by kind; pipeline and seqpost run\n"
        "one client through a batch of M operations and also give its total time.\n"
        "See the source's head. Defaults: article, N 10000, C 8, T 10, M 10000,\n"
        "K 100. Limits: T <= 600, C <= 1024, K <= 20000.\n",
        out);
}

bool parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](long low, long high, int* out) {
            if (i + 1 >= argc) return false;
            char* end;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < low || v > high) return false;
            *out = static_cast<int>(v);
            return true;
        };
        bool ok = true;
        int seed = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else if (a == "--articles")
            ok = value(1, 1000000, &o->articles);
        else if (a == "--clients")
            ok = value(1, 1024, &o->clients);
        else if (a == "--seconds") {
            ok = value(1, 600, &o->seconds);
            o->seconds_given = true;
        } else if (a == "--count")
            ok = value(1, 1000000, &o->count);
        else if (a == "--window")
            ok = value(0, 20000, &o->window);
        else if (a == "--idle") {
            ok = value(1, 20000, &o->idle);
            o->workload = "idle";
        } else if (a == "--port")
            ok = value(1, 65535, &o->port);
        else if (a == "--pid")
            ok = value(1, 1 << 30, &o->pid);
        else if (a == "--load-by-post")
            ok = value(1, 1000000, &o->load_by_post);
        else if (a == "--seed") {
            ok = value(0, 1 << 30, &seed);
            o->seed = seed;
        } else if (a == "--quickack")
            o->quickack = true;
        else if (a == "--cpu")
            o->cpu = true;
        else if (a == "--mixed")
            o->mixed = true;
        else if (a == "--tls" && o->transport == Transport::clear)
            o->transport = Transport::tls;
        else if (a == "--starttls" && o->transport == Transport::clear)
            o->transport = Transport::starttls;
        else if (a == "--workload" && i + 1 < argc)
            o->workload = argv[++i];
        else if (a == "--group" && i + 1 < argc)
            o->group = argv[++i];
        else if (a == "--server" && i + 1 < argc)
            o->server = argv[++i];
        else if (a == "--set" && i + 1 < argc)
            o->extra_settings += std::string(argv[++i]) + "\n";
        else
            ok = false;
        const std::string w = o->workload;
        if (w != "article" && w != "xover" && w != "xhdr" && w != "post" && w != "connect" && w != "idle" &&
            w != "pipeline" && w != "seqpost")
            ok = false;
        if (!ok) {
            fprintf(stderr, "load_bench: bad argument near '%s'\n", a.c_str());
            return false;
        }
    }
    if (o->workload == "idle" && o->idle == 0) o->idle = 1000;
    if ((o->workload == "pipeline" || o->workload == "seqpost") && !o->seconds_given) o->seconds = 600;
    return true;
}

double now_s() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

void build_spool(const std::string& dir, const std::string& group, int articles, unsigned seed) {
    std::vector<size_t> sizes = body_sizes(articles, seed);
    for (int n = 1; n <= articles; ++n)
        write_article(dir, n,
                      article_text(server_message_id(GROUP_ID, n, HOST), bench_headers(n, group),
                                   bench_body(sizes[n])));
}

// A lean blocking client: the harness client re-scans its whole buffer,
// which would make the load generator the bottleneck on large articles.
class Conn {
public:
    explicit Conn(bool quickack = false) : quickack_(quickack) {}
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    // The TLS handshake on the open connection; reads and sends go through
    // TLS from here on.
    bool start_tls() {
        tls_ = std::make_unique<TlsClient>();
        return tls_->handshake(fd_, 10000);
    }
    bool send_text(const std::string& all) {
        if (tls_) return tls_->send_all(all.data(), all.size(), 10000);
        size_t done = 0;
        while (done < all.size()) {
            ssize_t n = ::send(fd_, all.data() + done, all.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send_line(const std::string& line) { return send_text(line + "\r\n"); }
    // Ends both directions, so that a thread blocked in send or poll on this
    // connection returns.
    void shut() { ::shutdown(fd_, SHUT_RDWR); }
    // Reads until the buffer holds `end` (searched from where the last search
    // stopped); returns the bytes up to and including it, or "" on failure.
    std::string read_until(const char* end, int timeout_ms = 10000) {
        const size_t len = strlen(end);
        size_t from = 0;
        for (;;) {
            size_t pos = buf_.find(end, from);
            if (pos != std::string::npos) {
                std::string out = buf_.substr(0, pos + len);
                buf_.erase(0, pos + len);
                return out;
            }
            from = buf_.size() >= len ? buf_.size() - len + 1 : 0;
            char chunk[65536];
            ssize_t n;
            if (tls_) {
                n = tls_->receive(chunk, sizeof chunk, timeout_ms);
            } else {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, timeout_ms) <= 0) return "";
                n = ::recv(fd_, chunk, sizeof chunk, 0);
            }
            if (n <= 0) return "";
            if (quickack_) {
                int one = 1;
                setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool quickack_;
    std::string buf_;
    std::unique_ptr<TlsClient> tls_;
};

struct ClientResult {
    long ops = 0;
    double bytes = 0;                    // received
    double bytes_sent = 0;               // posted article text
    std::map<std::string, long> errors;  // by kind
    std::vector<float> latency_ms;
    void fail(const std::string& kind) { ++errors[kind]; }
};

std::unique_ptr<Conn> open_greeted(int port, bool quickack, std::string* error) {
    auto c = std::make_unique<Conn>(quickack);
    if (!c->open(port)) {
        *error = "connect";
        return nullptr;
    }
    if (transport == Transport::tls && !c->start_tls()) {
        *error = "handshake";
        return nullptr;
    }
    std::string greeting = c->read_until("\r\n", 5000);
    if (greeting.rfind("20", 0) != 0) {
        *error = greeting.empty() ? "greeting" : "greeting refused";
        return nullptr;
    }
    if (transport == Transport::starttls) {
        if (!c->send_line("STARTTLS") || c->read_until("\r\n", 5000).rfind("382 ", 0) != 0) {
            *error = "starttls refused";
            return nullptr;
        }
        if (!c->start_tls()) {
            *error = "handshake";
            return nullptr;
        }
    }
    return c;
}

struct GroupNumbers {
    int count = 0, low = 0, high = 0;
};

bool select_group(Conn& c, const std::string& group, GroupNumbers* g) {
    std::string reply = c.send_line("GROUP " + group) ? c.read_until("\r\n") : "";
    return sscanf(reply.c_str(), "211 %d %d %d", &g->count, &g->low, &g->high) == 3 && g->count > 0;
}

// One timed operation per call; false ends this client.
using Operation = bool (*)(Conn&, const Options&, const GroupNumbers&, std::mt19937&, ClientResult*);

bool article_op(Conn& c, const Options&, const GroupNumbers& g, std::mt19937& rng, ClientResult* r) {
    std::uniform_int_distribution<int> pick(g.low, g.high);
    if (!c.send_line("ARTICLE " + std::to_string(pick(rng)))) {
        r->fail("send");
        return false;
    }
    std::string status = c.read_until("\r\n");
    if (status.empty()) {
        r->fail("ARTICLE no reply");
        return false;
    }
    if (status.rfind("220 ", 0) != 0) {
        r->fail("ARTICLE " + status.substr(0, 3));
        return true;
    }
    std::string rest = c.read_until("\r\n.\r\n");
    if (rest.empty()) {
        r->fail("ARTICLE cut");
        return false;
    }
    r->bytes += static_cast<double>(status.size() + rest.size());
    ++r->ops;
    return true;
}

// A listing (command and the status it expects) of the next chunk of 1,000
// numbers, wrapping at the group's end; counts its lines as ops.
bool listing_op(Conn& c, const GroupNumbers& g, std::mt19937& rng, ClientResult* r,
                const std::string& command, const std::string& expected) {
    thread_local int next = 0;
    if (next < g.low || next > g.high)
        next = g.low + static_cast<int>(rng() % 10) * 1000 % std::max(1, g.high - g.low + 1);
    int last = std::min(next + 999, g.high);
    const std::string verb = command.substr(0, command.find(' '));
    if (!c.send_line(command + " " + std::to_string(next) + "-" + std::to_string(last))) {
        r->fail("send");
        return false;
    }
    next = last + 1;
    std::string status = c.read_until("\r\n");
    if (status.rfind(expected, 0) != 0) {
        r->fail(status.empty() ? verb + " no reply" : verb + " " + status.substr(0, 3));
        return !status.empty();
    }
    std::string rest = c.read_until("\r\n.\r\n");
    if (rest.empty()) {
        r->fail(verb + " cut");
        return false;
    }
    long lines = std::count(rest.begin(), rest.end(), '\n') - 1;
    r->ops += lines;
    r->bytes += static_cast<double>(status.size() + rest.size());
    return true;
}

bool xover_op(Conn& c, const Options&, const GroupNumbers& g, std::mt19937& rng, ClientResult* r) {
    return listing_op(c, g, rng, r, "XOVER", "224");
}

bool xhdr_op(Conn& c, const Options&, const GroupNumbers& g, std::mt19937& rng, ClientResult* r) {
    return listing_op(c, g, rng, r, "XHDR Subject", "221");
}

std::string post_text(int number, const std::string& group, size_t body_size) {
    return bench_headers(number, group) + "\r\n" + bench_body(body_size) + ".\r\n";
}

// POST of one article's text (headers, blank line, body, end line); false
// ends this client.
bool post_article(Conn& c, const std::string& text, ClientResult* r) {
    if (!c.send_line("POST")) {
        r->fail("send");
        return false;
    }
    std::string go = c.read_until("\r\n");
    if (go.rfind("340", 0) != 0) {
        r->fail(go.empty() ? "POST no reply" : "POST " + go.substr(0, 3));
        return !go.empty();
    }
    if (!c.send_text(text)) {
        r->fail("send");
        return false;
    }
    std::string done = c.read_until("\r\n");
    if (done.rfind("240", 0) != 0) {
        r->fail(done.empty() ? "POST no reply" : "POST " + done.substr(0, 3));
        return !done.empty();
    }
    ++r->ops;
    r->bytes_sent += static_cast<double>(text.size());
    return true;
}

bool post_op(Conn& c, const Options& o, const GroupNumbers&, std::mt19937& rng, ClientResult* r) {
    return post_article(c, post_text(static_cast<int>(rng() % 100000), o.group, 1000), r);
}

// The clock of a run starts when every client has connected (and, for all
// but connect, selected the group), so that a server slow to accept a burst
// of connections or handshakes is measured on its operations alone; the
// setup is bounded by the connection time-outs.
class StartLine {
public:
    StartLine(int clients, int seconds) : left_(clients), seconds_(seconds) {}
    // Waits for the other clients; returns the end of the timed period. The
    // last one to arrive runs at_start first (when set).
    double arrive() {
        std::unique_lock<std::mutex> hold(lock_);
        if (--left_ == 0) {
            if (at_start) at_start();
            start_ = now_s();
            all_.notify_all();
        } else {
            all_.wait(hold, [&] { return left_ == 0; });
        }
        return start_ + seconds_;
    }
    // Waits until the timed period has started; returns its end.
    double wait_start() {
        std::unique_lock<std::mutex> hold(lock_);
        all_.wait(hold, [&] { return left_ == 0; });
        return start_ + seconds_;
    }
    // A client that is done waits here, its connection still open, until
    // release: a server that forks a process per connection has then not yet
    // collected the process's CPU time, which the sample at the end sees.
    void wait_release() {
        std::unique_lock<std::mutex> hold(lock_);
        all_.wait(hold, [&] { return released_; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        all_.notify_all();
    }
    double start() const { return start_; }
    std::function<void()> at_start;

private:
    std::mutex lock_;
    std::condition_variable all_;
    int left_;
    int seconds_;
    double start_ = 0;
    bool released_ = false;
};

void run_client(int port, const Options& o, Operation op, StartLine* line, unsigned seed, ClientResult* r) {
    std::mt19937 rng(seed);
    if (o.workload == "connect") {
        const double deadline = line->arrive();
        while (now_s() < deadline) {
            double start = now_s();
            std::string error;
            auto c = open_greeted(port, o.quickack, &error);
            if (!c) {
                r->fail(error);
                continue;
            }
            c->send_line("QUIT");
            if (c->read_until("\r\n").rfind("205", 0) != 0) r->fail("QUIT");
            r->latency_ms.push_back(static_cast<float>((now_s() - start) * 1000));
            ++r->ops;
        }
        return;
    }
    std::string error;
    auto c = open_greeted(port, o.quickack, &error);
    // Destroyed before c: the connection stays open until the run's end.
    struct Hold {
        StartLine* line;
        ~Hold() { line->wait_release(); }
    } hold{line};
    GroupNumbers g;
    if (!c)
        r->fail(error);
    else if (!select_group(*c, o.group, &g) && o.workload != "post")
        r->fail("GROUP");
    const double deadline = line->arrive();
    if (!r->errors.empty()) return;
    while (now_s() < deadline) {
        double start = now_s();
        long before = r->ops;
        if (!op(*c, o, g, rng, r)) return;
        if (r->ops > before) r->latency_ms.push_back(static_cast<float>((now_s() - start) * 1000));
    }
}

long vm_rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis
// (the state is the first of them), or "" when the process is gone.
std::string stat_fields(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos ? "" : text.substr(close + 1);
}

// The processes whose parent is pid.
std::vector<long> child_pids(int pid) {
    std::vector<long> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* e = readdir(proc)) {
        char* end;
        long child = strtol(e->d_name, &end, 10);
        if (*end || child <= 0) continue;
        int parent = 0;
        if (sscanf(stat_fields(child).c_str(), " %*c %d", &parent) == 1 && parent == pid)
            children.push_back(child);
    }
    closedir(proc);
    return children;
}

// For a server that forks a process per connection: the memory that its
// child processes hold privately (pages not shared with the parent or each
// other, from smaps_rollup), summed, and how many children there are.
long children_private_kb(int pid, int* children) {
    long total = 0;
    std::vector<long> pids = child_pids(pid);
    *children = static_cast<int>(pids.size());
    for (long child : pids) {
        std::ifstream rollup("/proc/" + std::to_string(child) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line))
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                total += strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return total;
}

// CPU seconds (user and system, all threads) that process pid has used, with
// those of its children: the living ones' own, and the ended ones' that it
// has collected. -1 when pid cannot be read.
double cpu_seconds(int pid) {
    // After the state: ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt, then utime stime cutime cstime in clock ticks.
    auto ticks = [](const std::string& fields) -> long long {
        long long user, system, child_user, child_system;
        if (sscanf(fields.c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld", &user,
                   &system, &child_user, &child_system) != 4)
            return -1;
        return user + system + child_user + child_system;
    };
    long long total = ticks(stat_fields(pid));
    if (total < 0) return -1;
    for (long child : child_pids(pid)) total += std::max(0LL, ticks(stat_fields(child)));
    return static_cast<double>(total) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// cpu: the server's CPU seconds over the timed period, or < 0 when not measured.
void print_row(const Options& o, double elapsed, const std::vector<ClientResult>& results, double cpu) {
    long ops = 0;
    double bytes = 0;
    std::map<std::string, long> errors;
    std::vector<float> all;
    for (auto& r : results) {
        ops += r.ops;
        bytes += r.bytes;
        for (auto& [kind, n] : r.errors) errors[kind] += n;
        all.insert(all.end(), r.latency_ms.begin(), r.latency_ms.end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    std::string error_text;
    for (auto& [kind, n] : errors)
        error_text += (error_text.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    printf("| workload | clients | ops/s | MB/s | p50 ms | p99 ms | errors |%s\n",
           o.cpu ? " server CPU µs/op (cores) |" : "");
    printf("| %s%s%s | %d | %.0f | %.1f | %.3f | %.3f | %s |", o.workload.c_str(),
           o.quickack ? " (quickack)" : "", transport_suffix(), o.clients, ops / elapsed,
           bytes / 1e6 / elapsed, pct(0.50), pct(0.99), error_text.empty() ? "none" : error_text.c_str());
    if (!o.cpu)
        printf("\n");
    else if (cpu < 0 || ops == 0)
        printf(" n/a |\n");
    else
        printf(" %.3f (%.2f) |\n", cpu * 1e6 / static_cast<double>(ops), cpu / o.seconds);
}

// pid: the server's process, for --cpu (0: unknown). Its CPU time is taken
// when the timed period starts and when it ends, every connection open at
// both (operations still under way at the end are counted when they finish:
// at most one per client).
int run_load(const Options& o, int port, int pid) {
    Operation op = o.workload == "xover"  ? xover_op
                   : o.workload == "xhdr" ? xhdr_op
                   : o.workload == "post" ? post_op
                                          : article_op;
    std::vector<ClientResult> results(o.clients);
    std::vector<std::thread> threads;
    StartLine line(o.clients, o.seconds);
    const bool cpu = o.cpu && pid > 0;
    double cpu_start = -1, cpu_end = -1;
    if (cpu) line.at_start = [&] { cpu_start = cpu_seconds(pid); };
    for (int i = 0; i < o.clients; ++i)
        threads.emplace_back(run_client, port, std::cref(o), op, &line, o.seed * 7919 + i, &results[i]);
    if (cpu) {
        double end = line.wait_start();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, end - now_s())));
        cpu_end = cpu_seconds(pid);
    }
    line.release();
    for (auto& t : threads) t.join();
    print_row(o, now_s() - line.start(), results, cpu_start >= 0 && cpu_end >= 0 ? cpu_end - cpu_start : -1);
    for (auto& r : results)
        if (!r.errors.empty()) return 1;
    return 0;
}

// Opens K connections at once: every connect is started before any greeting
// is read, as a burst of clients would.
int run_idle(const Options& o, int port, int pid) {
    long before = pid ? vm_rss_kb(pid) : -1;
    std::vector<int> fds;
    std::map<std::string, long> errors;
    double start = now_s();
    // Over TLS each connection is opened, its handshake done and its greeting
    // read in turn; they stay open until the memory is measured.
    std::vector<std::unique_ptr<Conn>> tls_conns;
    int tls_greeted = 0, tls_tried = 0;
    for (; transport != Transport::clear && tls_tried < o.idle && now_s() < start + 30; ++tls_tried) {
        std::string error;
        auto c = open_greeted(port, false, &error);
        if (c) {
            ++tls_greeted;
            tls_conns.push_back(std::move(c));
        } else {
            ++errors[error];
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; transport == Transport::clear && i < o.idle; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ++errors["socket"];
            continue;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
            ++errors["connect"];
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    // Wait for every greeting, up to 30 s in all.
    std::vector<pollfd> waiting;
    for (int fd : fds) waiting.push_back(pollfd{fd, POLLIN, 0});
    int greeted = tls_greeted;
    double limit = start + 30;
    while (!waiting.empty() && now_s() < limit) {
        int n = ::poll(waiting.data(), waiting.size(), 100);
        if (n <= 0) continue;
        std::vector<pollfd> still;
        for (pollfd& p : waiting) {
            if (!p.revents) {
                still.push_back(p);
                continue;
            }
            char buf[512];
            ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);
            if (got > 0 && buf[0] == '2')
                ++greeted;
            else
                ++errors[got <= 0 ? "closed or refused" : "greeting refused"];
            p.revents = 0;
        }
        waiting.swap(still);
    }
    double elapsed = now_s() - start;
    if (!waiting.empty()) errors["no greeting in 30 s"] += static_cast<long>(waiting.size());
    if (transport != Transport::clear && tls_tried < o.idle)
        errors["not opened in 30 s"] += o.idle - tls_tried;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = pid ? vm_rss_kb(pid) : -1;
    int children = 0;
    long children_kb = pid ? children_private_kb(pid, &children) : -1;
    std::string error_text;
    for (auto& [kind, n] : errors)
        error_text += (error_text.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    printf("| workload | connections | greeted | seconds | opened/s | RSS per connection | errors |\n");
    char rss[96] = "unknown (give --pid)";
    if (children > 0 && children_kb >= 0 && greeted > 0)
        snprintf(rss, sizeof rss, "%.1f kB private in each of %d processes",
                 static_cast<double>(children_kb) / children, children);
    else if (before >= 0 && after >= 0 && greeted > 0)
        snprintf(rss, sizeof rss, "%.1f kB (%ld kB idle)", static_cast<double>(after - before) / greeted,
                 before);
    printf("| idle%s | %d | %d | %.2f | %.0f | %s | %s |\n", transport_suffix(), o.idle, greeted, elapsed,
           greeted / elapsed, rss, error_text.empty() ? "none" : error_text.c_str());
    for (int fd : fds) ::close(fd);
    return greeted == o.idle ? 0 : 1;
}

// Posts the article set to a running server, one after the other.
bool load_by_post(const Options& o, int port) {
    std::string error;
    auto c = open_greeted(port, false, &error);
    if (!c) return false;
    std::vector<size_t> sizes = body_sizes(o.load_by_post, o.seed);
    double start = now_s();
    for (int n = 1; n <= o.load_by_post; ++n) {
        if (!c->send_line("POST") || c->read_until("\r\n").rfind("340", 0) != 0) return false;
        if (!c->send_text(post_text(n, o.group, sizes[n])) || c->read_until("\r\n").rfind("240", 0) != 0)
            return false;
    }
    printf("posted %d articles one after another in %.1f s\n", o.load_by_post, now_s() - start);
    return true;
}

// The message-ids of the group's articles in number order, read from XOVER
// in chunks of 1,000 numbers (the fifth field of each overview line).
std::vector<std::string> message_ids_by_xover(int port, const std::string& group) {
    std::vector<std::string> ids;
    std::string error;
    auto c = open_greeted(port, false, &error);
    GroupNumbers g;
    if (!c || !select_group(*c, group, &g)) return ids;
    for (int first = g.low; first <= g.high; first += 1000) {
        if (!c->send_line("XOVER " + std::to_string(first) + "-" +
                          std::to_string(std::min(first + 999, g.high))))
            return {};
        std::string status = c->read_until("\r\n");
        if (status.rfind("224", 0) != 0) return {};
        std::string lines = c->read_until("\r\n.\r\n");
        size_t at = 0;
        for (size_t end; (end = lines.find("\r\n", at)) != std::string::npos; at = end + 2) {
            std::string line = lines.substr(at, end - at);
            size_t field = 0, tab = 0;
            for (int i = 0; i < 4 && tab != std::string::npos; ++i)
                tab = line.find('\t', field), field = tab + 1;
            if (tab == std::string::npos) continue;
            std::string id = line.substr(field, line.find('\t', field) - field);
            if (id.size() > 2 && id.front() == '<') ids.push_back(id);
        }
    }
    return ids;
}

// One row for a batch run by one client: how many of the batch were done,
// the total seconds, and the same rates and latencies as print_row (MB/s
// counts what was posted as well as what was received).
void print_batch_row(const Options& o, double elapsed, const ClientResult& r, const std::string& note) {
    std::vector<float> all = r.latency_ms;
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    std::string error_text;
    for (auto& [kind, n] : r.errors)
        error_text += (error_text.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    printf("| workload | done | seconds | ops/s | MB/s | p50 ms | p99 ms | errors |\n");
    printf("| %s%s%s%s | %ld of %d | %.2f | %.0f | %.1f | %.3f | %.3f | %s |\n", o.workload.c_str(),
           note.c_str(), o.quickack ? " (quickack)" : "", transport_suffix(), r.ops, o.count, elapsed,
           r.ops / elapsed, (r.bytes + r.bytes_sent) / 1e6 / elapsed, pct(0.50), pct(0.99),
           error_text.empty() ? "none" : error_text.c_str());
}

// A batch downloader: one thread writes `ARTICLE <id>` commands ahead while
// this one reads the replies; the writer waits whenever `window` commands are
// unanswered (0: it writes them all at once). Latency is from the moment a
// command was handed to the socket to the end of its reply.
int run_pipeline(const Options& o, int port, const std::vector<std::string>& ids) {
    ClientResult r;
    if (ids.empty()) {
        fprintf(stderr, "load_bench: no message-ids to fetch\n");
        return 1;
    }
    std::string error;
    auto c = open_greeted(port, o.quickack, &error);
    if (!c) {
        r.fail(error);
        print_batch_row(o, 1, r, "");
        return 1;
    }
    const int total = o.count;
    const int window = o.window ? o.window : total;
    std::mutex lock;
    std::condition_variable answered;
    int replies = 0;
    bool stop = false;
    std::vector<double> sent_at(total);
    double start = now_s();
    std::thread writer([&] {
        int sent = 0;
        while (sent < total) {
            int room;
            {
                std::unique_lock<std::mutex> hold(lock);
                answered.wait(hold, [&] { return stop || sent - replies < window; });
                if (stop) return;
                room = std::min(total - sent, window - (sent - replies));
            }
            std::string batch;
            for (int i = sent; i < sent + room; ++i) batch += "ARTICLE " + ids[i % ids.size()] + "\r\n";
            double t = now_s();
            for (int i = sent; i < sent + room; ++i) sent_at[i] = t;
            if (!c->send_text(batch)) return;
            sent += room;
        }
    });
    const double deadline = start + o.seconds;
    for (int i = 0; i < total; ++i) {
        if (now_s() > deadline) {
            r.fail("time limit");
            break;
        }
        std::string status = c->read_until("\r\n");
        if (status.empty()) {
            r.fail("ARTICLE no reply");
            break;
        }
        if (status.rfind("220 ", 0) == 0) {
            std::string rest = c->read_until("\r\n.\r\n");
            if (rest.empty()) {
                r.fail("ARTICLE cut");
                break;
            }
            r.bytes += static_cast<double>(status.size() + rest.size());
            // Replies come in the order of the commands: each names its own id.
            if (status.find(ids[i % ids.size()]) == std::string::npos) {
                r.fail("ARTICLE out of order");
            } else {
                ++r.ops;
                r.latency_ms.push_back(static_cast<float>((now_s() - sent_at[i]) * 1000));
            }
        } else {
            r.fail("ARTICLE " + status.substr(0, 3));
        }
        std::lock_guard<std::mutex> hold(lock);
        ++replies;
        answered.notify_one();
    }
    double elapsed = now_s() - start;
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
        answered.notify_one();
    }
    c->shut();
    writer.join();
    print_batch_row(o, elapsed, r,
                    " (window " + (o.window ? std::to_string(o.window) : std::string("all")) + ")");
    return r.errors.empty() ? 0 : 1;
}

// A sequential poster: one client, one POST of about 1 KB after the other.
int run_seqpost(const Options& o, int port) {
    ClientResult r;
    std::string error;
    auto c = open_greeted(port, o.quickack, &error);
    if (!c) r.fail(error);
    std::vector<size_t> sizes = o.mixed ? body_sizes(o.count, o.seed) : std::vector<size_t>();
    double start = now_s();
    const double deadline = start + o.seconds;
    for (int i = 0; c && i < o.count; ++i) {
        if (now_s() > deadline) {
            r.fail("time limit");
            break;
        }
        double t = now_s();
        long before = r.ops;
        std::string text =
            o.mixed ? post_text(i + 1, o.group, sizes[i + 1]) : post_text(i + 1, o.group, 1000);
        if (!post_article(*c, text, &r)) break;
        if (r.ops > before) r.latency_ms.push_back(static_cast<float>((now_s() - t) * 1000));
    }
    print_batch_row(o, now_s() - start, r, o.mixed ? " (article set)" : " (1 KB)");
    return r.errors.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) {
        usage(stderr);
        return 2;
    }
    // Room for many connections on both sides (the server inherits it).
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    transport = o.transport;
    std::unique_ptr<ZovoServer> server;
    int port = o.port;
    int pid = o.pid;
    if (!port) {
        server = std::make_unique<ZovoServer>();
        if (!o.server.empty()) {
            // The server runs in its own directory: give it a full path.
            char full[4096];
            server->set_binary(realpath(o.server.c_str(), full) ? full : o.server);
        }
        double t0 = now_s();
        build_spool(server->group_dir(o.group), o.group, o.articles, o.seed);
        std::string rc = std::string("hostname:") + HOST + "\n" + o.group + " " + std::to_string(GROUP_ID) +
                         " 0\n" + o.extra_settings;
        if (transport != Transport::clear) {
            TestPair pair = valid_pair(server->dir(), "bench.local");
            if (transport == Transport::tls)
                server->use_tls(pair);
            else
                rc += "tls_cert:" + pair.cert + "\ntls_key:" + pair.key + "\n";
        }
        server->write_settings(rc);
        if (!server->start()) {
            fprintf(stderr, "load_bench: zovo did not start\n%s", server->console().c_str());
            return 1;
        }
        port = transport == Transport::tls ? server->tls_port() : server->port();
        pid = server->pid();
        fprintf(stderr, "spool of %d articles written and server started in %.1f s (pid %d, port %d)\n",
                o.articles, now_s() - t0, pid, port);
    }
    if (o.load_by_post && !load_by_post(o, port)) {
        fprintf(stderr, "load_bench: loading by POST failed\n");
        return 1;
    }
    if (o.workload == "pipeline") {
        std::vector<std::string> ids;
        if (server)
            for (int n = 1; n <= o.articles; ++n) ids.push_back(server_message_id(GROUP_ID, n, HOST));
        else
            ids = message_ids_by_xover(port, o.group);
        return run_pipeline(o, port, ids);
    }
    if (o.workload == "seqpost") return run_seqpost(o, port);
    return o.workload == "idle" ? run_idle(o, port, pid) : run_load(o, port, pid);
}
