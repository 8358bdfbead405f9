// The memory of kept overview lines: zovo is started on a spool of G groups
// of N articles whose overview lines are about 1 KB (long, folded
// References), and one client lists every group whole with XOVER, in chunks
// of 1,000 numbers, R times. The server's resident memory is read before the
// first listing and after each round, and set against overview_memory and
// the header cache's size.
//
// Usage:
//   overview_memory [--groups G] [--articles N] [--rounds R] [--budget BYTES]
//                   [--spool DIR] [--server PATH] [--set 'key:value' ...]
// Defaults: G 3, N 100000, R 2, budget 67108864 (0: no bound), spool
// /tmp/zovo-overview-memory-spool (made once and reused: writing 300,000
// files takes a while), this tree's zovo. Every connection is to 127.0.0.1;
// each listing waits at most 60 s.
//
// Output: a table: round, seconds, lines and MB listed, the server's VmRSS
// and RssAnon, and their growth since before the first listing; then the
// budget, the header cache's blocks (allocated at start, resident as they are
// touched) and, per listed line, the growth of RssAnon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store/header_cache.h"
#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

const char* const HOST = "bench.local";

struct Options {
    int groups = 3;
    int articles = 100000;
    int rounds = 2;
    long long budget = 64LL * 1024 * 1024;
    std::string spool = "/tmp/zovo-overview-memory-spool";
    std::string server;
    std::string extra;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--groups")
            o->groups = atoi(v.c_str());
        else if (a == "--articles")
            o->articles = atoi(v.c_str());
        else if (a == "--rounds")
            o->rounds = atoi(v.c_str());
        else if (a == "--budget")
            o->budget = atoll(v.c_str());
        else if (a == "--spool")
            o->spool = v;
        else if (a == "--server")
            o->server = v;
        else if (a == "--set")
            o->extra += v + "\n";
        else
            return false;
    }
    return o->groups >= 1 && o->groups <= 30 && o->articles >= 1 && o->articles <= 1000000 &&
           o->rounds >= 1 && o->rounds <= 10 && o->budget >= 0 && o->budget <= 2147483647;
}

std::string group_name(int g) { return "bench.g" + std::to_string(g); }

// Article n of group g: its References are 20 Message-IDs over five lines,
// so its overview line comes to about 1 KB.
std::string article(int g, int n) {
    std::string headers =
        "Subject: bench article " + std::to_string(n) + " of " + group_name(g) +
        "\r\nFrom: bench@bench.local\r\nDate: 1 Jan 2024 00:00:00 GMT\r\nNewsgroups: " + group_name(g) +
        "\r\nReferences:";
    char id[64];
    for (int r = 0; r < 20; ++r) {
        snprintf(id, sizeof id, " <%016x.%d.%d@references.bench.example>", 0x5eed0000u + r * 7919u + n, n, r);
        if (r > 0 && r % 4 == 0) headers += "\r\n";
        headers += id;
    }
    headers += "\r\n";
    return article_text(server_message_id(g + 1, n, HOST), headers, "body\r\n");
}

bool make_spool(const Options& o) {
    const std::string done =
        o.spool + "/.complete-" + std::to_string(o.groups) + "-" + std::to_string(o.articles);
    if (path_exists(done)) return true;
    fprintf(stderr, "overview_memory: writing %d x %d articles into %s\n", o.groups, o.articles,
            o.spool.c_str());
    for (int g = 0; g < o.groups; ++g)
        for (int n = 1; n <= o.articles; ++n) write_article(o.spool + "/" + group_name(g), n, article(g, n));
    write_file(done, "");
    return true;
}

// kB of a field of /proc/PID/status.
long status_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field) + 1);
    return -1;
}

class Conn {
public:
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool send_line(const std::string& line) {
        std::string all = line + "\r\n";
        return ::send(fd_, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
    }
    // Reads until the received text ends in end; returns it, "" on failure.
    std::string read_until_end(const char* end) {
        std::string buf;
        const size_t len = strlen(end);
        char chunk[65536];
        while (buf.size() < len || buf.compare(buf.size() - len, len, end) != 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return "";
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buf.append(chunk, static_cast<size_t>(n));
        }
        return buf;
    }

private:
    int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: overview_memory [--groups G] [--articles N] [--rounds R] [--budget BYTES]\n"
                "                       [--spool DIR] [--server PATH] [--set 'key:value' ...]\n");
        return 2;
    }
    if (!make_spool(o)) return 1;
    ZovoServer server;
    if (!o.server.empty()) server.set_binary(o.server);
    std::string rc = "root:" + o.spool + "\nhostname:" + HOST +
                     "\noverview_memory:" + std::to_string(o.budget) + "\n" + o.extra;
    for (int g = 0; g < o.groups; ++g) rc += group_name(g) + " " + std::to_string(g + 1) + " 0\n";
    server.write_settings(rc);
    if (!server.start()) {
        fprintf(stderr, "overview_memory: zovo did not start\n%s", server.console().c_str());
        return 1;
    }
    Conn c;
    if (!c.open(server.port()) || c.read_until_end("\r\n").rfind("200 ", 0) != 0) {
        fprintf(stderr, "overview_memory: no greeting\n");
        return 1;
    }
    usleep(500 * 1000);
    const long rss0 = status_kb(server.pid(), "VmRSS:"), anon0 = status_kb(server.pid(), "RssAnon:");
    printf(
        "| round | s | lines | MB listed | VmRSS MB | RssAnon MB | RssAnon growth MB "
        "|\n|---|---|---|---|---|---|---|\n");
    printf("| before | - | - | - | %.1f | %.1f | - |\n", rss0 / 1024.0, anon0 / 1024.0);
    long long lines_per_round = 0;
    long anon_last = anon0;
    for (int round = 1; round <= o.rounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        long long lines = 0;
        double bytes = 0;
        for (int g = 0; g < o.groups; ++g) {
            if (!c.send_line("GROUP " + group_name(g)) || c.read_until_end("\r\n").rfind("211 ", 0) != 0) {
                fprintf(stderr, "overview_memory: GROUP failed\n");
                return 1;
            }
            for (int from = 1; from <= o.articles; from += 1000) {
                if (!c.send_line("XOVER " + std::to_string(from) + "-" + std::to_string(from + 999)))
                    return 1;
                std::string reply = c.read_until_end("\r\n.\r\n");
                if (reply.rfind("224 ", 0) != 0) {
                    fprintf(stderr, "overview_memory: XOVER failed: %.80s\n", reply.c_str());
                    return 1;
                }
                bytes += static_cast<double>(reply.size());
                for (char ch : reply) lines += ch == '\n';
                lines -= 2;  // the status line and the terminator
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long rss = status_kb(server.pid(), "VmRSS:"), anon = status_kb(server.pid(), "RssAnon:");
        printf("| %d | %.1f | %lld | %.1f | %.1f | %.1f | %.1f |\n", round, seconds, lines, bytes / 1e6,
               rss / 1024.0, anon / 1024.0, (anon - anon0) / 1024.0);
        lines_per_round = lines;
        anon_last = anon;
    }
    // The cache's entries: the default cache_size 8000 4000 4000, or the
    // three shares of a --set cache_size line (each at least 10).
    size_t slots = 16000;
    if (size_t at = o.extra.find("cache_size:"); at != std::string::npos) {
        int share[3] = {0, 0, 0};
        sscanf(o.extra.c_str() + at + 11, "%d %d %d", &share[0], &share[1], &share[2]);
        slots = 0;
        for (int v : share) slots += static_cast<size_t>(v < 10 ? 10 : v);
    }
    const double cache = static_cast<double>(slots * (sizeof(CacheEntry) + 2 * sizeof(int16_t) + 4));
    printf("\nbudget %.1f MB (%lld bytes%s); header cache %.1f MB (%zu entries of %zu bytes)\n",
           o.budget / 1048576.0, o.budget, o.budget == 0 ? ", no bound" : "", cache / 1048576.0, slots,
           sizeof(CacheEntry));
    printf(
        "RssAnon growth %.1f MB: %s budget + cache (%.1f MB); per listed line %.0f bytes\n",
        (anon_last - anon0) / 1024.0,
        o.budget == 0 ? "no bound:" : ((anon_last - anon0) * 1024.0 <= o.budget + cache ? "within" : "PAST"),
        (o.budget + cache) / 1048576.0,
        lines_per_round > 0 ? (anon_last - anon0) * 1024.0 / static_cast<double>(lines_per_round) : 0.0);
    return 0;
}
