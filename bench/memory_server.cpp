// The ceiling for load_bench: a trivial NNTP reader server that holds the
// benchmark's group in memory and answers each request with one send. Like
// zovo it runs one thread per connection and sets TCP_NODELAY; unlike zovo it
// has no files, no cache, no locks and no settings, so what it costs per
// request is close to what the kernel costs. Its replies to GROUP, ARTICLE
// and XOVER carry the same bytes as zovo's for the same article set (zovo
// started by load_bench on the same --articles and --seed).
//
// Usage: memory_server [--port P] [--articles N] [--seed S] [--group NAME]
//                      [--lifetime T]
// Listens on 127.0.0.1:P (0 or none: a free port) and prints "port P" once
// it is ready; ends by itself after T seconds (default 600, at most 3600), or
// on SIGTERM. Then, for example:
//   build-release/load_bench --port P --group bench --pid PID --cpu --workload article
//
// Commands: GROUP, ARTICLE with a number or a Message-ID, XOVER with a range,
// MODE READER and QUIT; anything else gets 500 (POST included: the set is
// fixed at start).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/article_set.h"
#include "tests/support/article_writer.h"

namespace {

constexpr char TERMINATOR[] = "\r\n.\r\n";
constexpr char OVERVIEW_STATUS[] = "224 data follows\r\n";
constexpr size_t LINE_LIMIT = 4096;

// The group, built once before the first connection and only read after.
struct Group {
    std::string name;
    int count = 0;
    std::vector<std::string> replies;  // [n]: ARTICLE n's whole reply, terminator included
    std::string overview;              // every overview line, in number order
    std::vector<size_t> line_start;    // [n]: where line n starts in overview; [count + 1]: its end
};

Group group;

// The value of the header line that starts with name (e.g. "Subject: "), up
// to its CR; the text's header part is a run of single lines here.
std::string header_value(const std::string& text, const std::string& name) {
    size_t at = text.find("\r\n" + name);
    at = at == std::string::npos ? (text.rfind(name, 0) == 0 ? 0 : std::string::npos) : at + 2;
    if (at == std::string::npos) return "";
    at += name.size();
    return text.substr(at, text.find("\r\n", at) - at);
}

// Article n's overview line as zovo lists it: number, Subject, From (with
// the blank zovo writes after it), Date, Message-ID, no References, the
// text's bytes and the body's line count.
std::string overview_line(int n, const std::string& text) {
    size_t body = text.find("\r\n\r\n");
    body = body == std::string::npos ? text.size() : body + 4;
    int lines = 1;
    for (size_t i = body; i < text.size(); ++i) lines += text[i] == '\n';
    return std::to_string(n) + "\t" + header_value(text, "Subject: ") + "\t" + header_value(text, "From: ") +
           " \t" + header_value(text, "Date: ") + "\t" + header_value(text, "Message-ID: ") + "\t\t" +
           std::to_string(text.size()) + "\t" + std::to_string(lines) + "\r\n";
}

void build_group(const std::string& name, int articles, unsigned seed) {
    group.name = name;
    group.count = articles;
    group.replies.resize(articles + 1);
    group.line_start.assign(articles + 2, 0);
    std::vector<size_t> sizes = bench::body_sizes(articles, seed);
    for (int n = 1; n <= articles; ++n) {
        std::string id = server_message_id(bench::GROUP_ID, n, bench::HOST);
        std::string text = article_text(id, bench::bench_headers(n, name), bench::bench_body(sizes[n]));
        group.replies[n] = "220 " + std::to_string(n) + " " + id + " article\r\nPath: " + bench::HOST +
                           "\r\n" + text + TERMINATOR;
        group.line_start[n] = group.overview.size();
        group.overview += overview_line(n, text);
    }
    group.line_start[articles + 1] = group.overview.size();
}

// Sends the pieces whole; false when the connection failed.
bool send_pieces(int fd, iovec* pieces, int count) {
    while (count > 0) {
        msghdr m{};
        m.msg_iov = pieces;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

bool send_text(int fd, const char* text, size_t length) {
    iovec piece{const_cast<char*>(text), length};
    return send_pieces(fd, &piece, 1);
}

bool send_text(int fd, const std::string& text) { return send_text(fd, text.data(), text.size()); }

bool send_text(int fd, const char* text) { return send_text(fd, text, strlen(text)); }

// The article number a Message-ID of the group names ("<GGGGNNNNNNNN@host>"), or 0.
int number_of_id(const char* id) {
    unsigned group_id = 0, number = 0;
    if (sscanf(id, "<%4X%8X@", &group_id, &number) != 2 || group_id != bench::GROUP_ID) return 0;
    return number <= static_cast<unsigned>(group.count) ? static_cast<int>(number) : 0;
}

// One command line (without its line end); false ends the connection.
bool answer(int fd, char* line, bool* in_group) {
    char* arg = line;
    while (*arg && *arg != ' ') ++arg;
    if (*arg) *arg++ = '\0';
    while (*arg == ' ') ++arg;
    if (strcasecmp(line, "ARTICLE") == 0) {
        if (*arg != '<' && !*in_group) return send_text(fd, "412 Not in a newsgroup.\r\n");
        int n = *arg == '<' ? number_of_id(arg) : atoi(arg);
        if (n < 1 || n > group.count) return send_text(fd, "423 Bad article number.\r\n");
        return send_text(fd, group.replies[n]);
    }
    if (strcasecmp(line, "XOVER") == 0 || strcasecmp(line, "OVER") == 0) {
        if (!*in_group) return send_text(fd, "412 Not in a newsgroup.\r\n");
        long first = strtol(arg, &arg, 10), last = first;
        if (*arg == '-') last = arg[1] ? strtol(arg + 1, nullptr, 10) : group.count;
        first = first < 1 ? 1 : first;
        last = last > group.count ? group.count : last;
        iovec pieces[3] = {{const_cast<char*>(OVERVIEW_STATUS), sizeof OVERVIEW_STATUS - 1},
                           {group.overview.data(), 0},
                           {const_cast<char*>(TERMINATOR + 2), 3}};
        if (first <= last) {
            pieces[1].iov_base = group.overview.data() + group.line_start[first];
            pieces[1].iov_len = group.line_start[last + 1] - group.line_start[first];
        }
        return send_pieces(fd, pieces, 3);
    }
    if (strcasecmp(line, "GROUP") == 0) {
        if (strcasecmp(arg, group.name.c_str()) != 0) return send_text(fd, "411 No such group\r\n");
        *in_group = true;
        std::string reply = "211 " + std::to_string(group.count) + " 1 " + std::to_string(group.count) + " " +
                            group.name + "\r\n";
        return send_text(fd, reply);
    }
    if (strcasecmp(line, "MODE") == 0) return send_text(fd, "200 reader\r\n");
    if (strcasecmp(line, "QUIT") == 0) {
        send_text(fd, "205 bye\r\n");
        return false;
    }
    return send_text(fd, "500 What?\r\n");
}

// One connection: the greeting, then command lines (pipelined ones taken
// from the same receive) until QUIT, a line too long or the connection's end.
void serve(int fd) {
    char buf[LINE_LIMIT];
    size_t have = 0;
    bool in_group = false;
    bool open = send_text(fd, "200 memory server ready\r\n");
    while (open) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        size_t start = 0;
        for (char* lf; open && (lf = static_cast<char*>(memchr(buf + start, '\n', have - start)));) {
            char* line = buf + start;
            start = static_cast<size_t>(lf - buf) + 1;
            *lf = '\0';
            if (lf > line && lf[-1] == '\r') lf[-1] = '\0';
            open = answer(fd, line, &in_group);
        }
        memmove(buf, buf + start, have - start);
        have -= start;
        if (have == sizeof buf) break;
    }
    close(fd);
}

int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) {
        perror("memory_server: listen");
        exit(1);
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, articles = 10000, lifetime = 600;
    unsigned seed = 1;
    std::string name = "bench";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--port" && v)
            port = atoi(argv[++i]);
        else if (a == "--articles" && v)
            articles = atoi(argv[++i]);
        else if (a == "--seed" && v)
            seed = static_cast<unsigned>(atoi(argv[++i]));
        else if (a == "--group" && v)
            name = argv[++i];
        else if (a == "--lifetime" && v)
            lifetime = atoi(argv[++i]);
        else
            articles = -1;
        if (port < 0 || port > 65535 || articles < 1 || articles > 1000000 || lifetime < 1 ||
            lifetime > 3600) {
            fprintf(stderr,
                    "usage: memory_server [--port P] [--articles N<=1000000] [--seed S] [--group NAME]\n"
                    "                     [--lifetime T<=3600]\n");
            return 2;
        }
    }
    build_group(name, articles, seed);
    int listener = listen_on(port);
    printf("port %d\n", bound_port(listener));
    fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
    // Connections still open end with the process.
    _exit(0);
}
