// Load tool for zovo: reading throughput and latency, and memory per idle
// connection. Loopback only; every run is bounded in time and count.
//
// Usage:
//   load_bench [--articles N] [--clients C] [--seconds T] [--overlap]
//              [--out-buff BYTES] [--seed S] [--set 'key:value' ...]
//       Builds a spool of N articles in the group "bench" (80% of 1-2 KB,
//       20% of 5-50 KB, written in the on-disk format), starts zovo on it,
//       then runs C concurrent clients that each send GROUP and then ARTICLE
//       of random numbers for T seconds. Reports articles/s, MB/s and the
//       p50/p99 latency of one ARTICLE (request to terminating line).
//       --set adds a line to the generated zovo.rc (repeatable).
//   load_bench --idle K [--articles N]
//       Starts zovo the same way, opens K idle connections (each greeted),
//       and reports the server's resident memory (VmRSS) before and after,
//       and per connection.
//   load_bench --port P [--group NAME] [--pid PID] ...
//       Uses a server already listening on 127.0.0.1:P instead (its group
//       NAME, default "bench"); with --idle, --pid names the process whose
//       memory is read.
//   load_bench --help
//
// Defaults: N 10000, C 8, T 10, group "bench". Limits: T <= 600, C <= 1024,
// K <= 20000, N <= 1000000.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

const char* const HOST = "bench.local";
constexpr int GROUP_ID = 1;

struct Options {
    int articles = 10000;
    int clients = 8;
    int seconds = 10;
    int idle = 0;
    int port = 0;
    int pid = 0;
    int out_buff = 0;
    bool overlap = false;
    unsigned seed = 1;
    std::string group = "bench";
    std::string extra_settings;  // zovo.rc lines from --set
};

void usage(FILE* out)
{
    fputs("usage: load_bench [--articles N] [--clients C] [--seconds T] [--overlap]\n"
          "                  [--out-buff BYTES] [--seed S] [--set 'key:value' ...]\n"
          "       load_bench --idle K [--articles N]\n"
          "       load_bench --port P [--group NAME] [--pid PID] [--clients C | --idle K] ...\n"
          "Starts zovo on a generated spool of N articles (or uses the server on\n"
          "127.0.0.1:P), runs C clients doing GROUP then random ARTICLE for T seconds\n"
          "and reports articles/s, MB/s and p50/p99 latency; with --idle, opens K idle\n"
          "connections and reports the server's resident memory per connection.\n"
          "Defaults: N 10000, C 8, T 10. Limits: T <= 600, C <= 1024, K <= 20000.\n",
          out);
}

bool parse_options(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](long low, long high, int* out) {
            if (i + 1 >= argc)
                return false;
            char* end;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < low || v > high)
                return false;
            *out = static_cast<int>(v);
            return true;
        };
        bool ok = true;
        int seed = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else if (a == "--articles") ok = value(1, 1000000, &o->articles);
        else if (a == "--clients") ok = value(1, 1024, &o->clients);
        else if (a == "--seconds") ok = value(1, 600, &o->seconds);
        else if (a == "--idle") ok = value(1, 20000, &o->idle);
        else if (a == "--port") ok = value(1, 65535, &o->port);
        else if (a == "--pid") ok = value(1, 1 << 30, &o->pid);
        else if (a == "--out-buff") ok = value(512, 1 << 20, &o->out_buff);
        else if (a == "--seed") { ok = value(0, 1 << 30, &seed); o->seed = seed; }
        else if (a == "--overlap") o->overlap = true;
        else if (a == "--group" && i + 1 < argc) o->group = argv[++i];
        else if (a == "--set" && i + 1 < argc) o->extra_settings += std::string(argv[++i]) + "\n";
        else ok = false;
        if (!ok) {
            fprintf(stderr, "load_bench: bad argument near '%s'\n", a.c_str());
            return false;
        }
    }
    return true;
}

double now_s()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// Article texts: a few header lines and a body of about size bytes.
std::string bench_text(int number, size_t size)
{
    const std::string headers = "Subject: bench article " + std::to_string(number) +
                                "\r\nFrom: bench@bench.local\r\nDate: 1 Jan 2024 00:00:00 GMT\r\n";
    std::string body;
    const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
    while (body.size() + line.size() <= size)
        body += line;
    return article_text(server_message_id(GROUP_ID, number, HOST), headers, body);
}

void build_spool(const std::string& dir, int articles, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<size_t> small(1024, 2048), large(5 * 1024, 50 * 1024);
    for (int n = 1; n <= articles; ++n)
        write_article(dir, n, bench_text(n, pick(rng) < 80 ? small(rng) : large(rng)));
}

// A lean blocking client: the harness client re-scans its whole buffer,
// which would make the load generator the bottleneck on large articles.
class Conn {
public:
    ~Conn()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool send_line(const std::string& line)
    {
        std::string all = line + "\r\n";
        size_t done = 0;
        while (done < all.size()) {
            ssize_t n = ::send(fd_, all.data() + done, all.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until buffer holds `end` (searched from where the last search
    // stopped); returns the bytes up to and including it, or "" on failure.
    std::string read_until(const char* end, int timeout_ms = 10000)
    {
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
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                return "";
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

struct ClientResult {
    long articles = 0;
    long errors = 0;
    const char* first_error = nullptr;  // what went wrong first, for the report
    double bytes = 0;
    std::vector<float> latency_ms;
};

// Opens a connection and reads the greeting. Clients connect one after the
// other before the timed phase: the server listens with a backlog of 5, and a
// burst of simultaneous connects would measure the kernel's accept queue
// rather than the server.
std::unique_ptr<Conn> open_greeted(int port, const char** error)
{
    auto c = std::make_unique<Conn>();
    if (!c->open(port)) {
        *error = "connect";
        return nullptr;
    }
    if (c->read_until("\r\n", 5000).empty()) {
        *error = "greeting";
        return nullptr;
    }
    return c;
}

void run_client(Conn* conn, const std::string& group, double deadline, unsigned seed, ClientResult* r)
{
    auto fail = [r](const char* what) {
        if (!r->first_error)
            r->first_error = what;
        ++r->errors;
    };
    Conn& c = *conn;
    int count = 0, low = 0, high = 0;
    std::string reply = c.send_line("GROUP " + group) ? c.read_until("\r\n") : "";
    if (sscanf(reply.c_str(), "211 %d %d %d", &count, &low, &high) != 3 || count == 0)
        return fail("GROUP");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(low, high);
    while (now_s() < deadline) {
        double start = now_s();
        if (!c.send_line("ARTICLE " + std::to_string(pick(rng))))
            return fail("send");
        std::string status = c.read_until("\r\n");
        if (status.empty())
            return fail("ARTICLE status");
        if (status.rfind("220 ", 0) != 0) {
            fail("ARTICLE refused");
            continue;
        }
        std::string rest = c.read_until("\r\n.\r\n");
        if (rest.empty())
            return fail("ARTICLE text");
        r->latency_ms.push_back(static_cast<float>((now_s() - start) * 1000));
        r->bytes += static_cast<double>(status.size() + rest.size());
        ++r->articles;
    }
}

long vm_rss_kb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int run_load(const Options& o, int port)
{
    std::vector<ClientResult> results(o.clients);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < o.clients; ++i) {
        const char* error = nullptr;
        conns.push_back(open_greeted(port, &error));
        if (!conns.back()) {
            fprintf(stderr, "load_bench: client %d: %s failed\n", i, error);
            return 1;
        }
    }
    std::vector<std::thread> threads;
    double start = now_s();
    double deadline = start + o.seconds;
    for (int i = 0; i < o.clients; ++i)
        threads.emplace_back(run_client, conns[i].get(), o.group, deadline, o.seed * 7919 + i,
                             &results[i]);
    for (auto& t : threads)
        t.join();
    double elapsed = now_s() - start;

    long articles = 0, errors = 0;
    double bytes = 0;
    std::vector<float> all;
    for (auto& r : results) {
        if (r.first_error)
            printf("client error: %s (%ld)\n", r.first_error, r.errors);
        articles += r.articles;
        errors += r.errors;
        bytes += r.bytes;
        all.insert(all.end(), r.latency_ms.begin(), r.latency_ms.end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    printf("clients %d  seconds %.1f  articles %ld  errors %ld\n", o.clients, elapsed, articles, errors);
    printf("articles/s %.0f  MB/s %.1f  latency p50 %.3f ms  p99 %.3f ms\n", articles / elapsed,
           bytes / 1e6 / elapsed, pct(0.50), pct(0.99));
    return errors == 0 && articles > 0 ? 0 : 1;
}

int run_idle(const Options& o, int port, int pid)
{
    long before = pid ? vm_rss_kb(pid) : -1;
    std::vector<std::unique_ptr<Conn>> conns;
    int opened = 0;
    for (int i = 0; i < o.idle; ++i) {
        const char* error = nullptr;
        auto c = open_greeted(port, &error);
        if (!c)
            break;
        conns.push_back(std::move(c));
        ++opened;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = pid ? vm_rss_kb(pid) : -1;
    printf("idle connections %d of %d\n", opened, o.idle);
    if (before < 0 || after < 0) {
        printf("server memory unknown (give --pid with --port)\n");
    } else {
        printf("server VmRSS before %ld kB  after %ld kB  per connection %.1f kB\n", before, after,
               opened ? static_cast<double>(after - before) / opened : 0.0);
    }
    return opened == o.idle ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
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

    std::unique_ptr<ZovoServer> server;
    int port = o.port;
    int pid = o.pid;
    if (!port) {
        server = std::make_unique<ZovoServer>();
        double t0 = now_s();
        build_spool(server->group_dir(o.group), o.articles, o.seed);
        std::string rc = std::string("hostname:") + HOST + "\n" + o.group + " " +
                         std::to_string(GROUP_ID) + " 0\n";
        if (o.overlap)
            rc += "overlap_io:1\n";
        if (o.out_buff)
            rc += "out_buff_size:" + std::to_string(o.out_buff) + "\n";
        rc += o.extra_settings;
        server->write_settings(rc);
        if (!server->start()) {
            fprintf(stderr, "load_bench: zovo did not start\n%s", server->console().c_str());
            return 1;
        }
        port = server->port();
        pid = server->pid();
        printf("spool of %d articles written and server started in %.1f s (pid %d, port %d)\n",
               o.articles, now_s() - t0, pid, port);
    }
    return o.idle ? run_idle(o, port, pid) : run_load(o, port);
}
