// Clients that stop reading: C clients each ask for one long article and never
// read the reply. Measures how long the server takes to cut them all (from the
// last request; the send time-out is wtimeout) and the kernel's socket memory
// meanwhile (the "mem" pages of TCP in /proc/net/sockstat, both ends of every
// loopback connection counted).
//
//   stall_bench [--clients C] [--mb M] [--wtimeout S] [--server PATH]
//
// Defaults: 1,000 clients, a 12 MB article, wtimeout 30. Starts zovo (this
// tree's build, or PATH) on a temporary spool; talks to 127.0.0.1 only; ends
// after wtimeout + 90 s at most. Raise `ulimit -n` above 2 C first.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

// TCP's "mem" figure of /proc/net/sockstat, in pages; -1 when unreadable.
long tcp_mem_pages() {
    std::ifstream in("/proc/net/sockstat");
    std::string word;
    while (in >> word) {
        if (word != "TCP:") continue;
        std::string key;
        long value;
        while (in >> key >> value)
            if (key == "mem") return value;
    }
    return -1;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 1000, mb = 12, wtimeout = 30;
    std::string binary;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--clients")
            clients = atoi(argv[i + 1]);
        else if (a == "--mb")
            mb = atoi(argv[i + 1]);
        else if (a == "--wtimeout")
            wtimeout = atoi(argv[i + 1]);
        else if (a == "--server")
            binary = argv[i + 1];
        else {
            fprintf(stderr, "usage: stall_bench [--clients C] [--mb M] [--wtimeout S] [--server PATH]\n");
            return 2;
        }
    }
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    ZovoServer server;
    if (!binary.empty()) server.set_binary(binary);
    server.write_settings("hostname:news.test\nshow_debug:1\nsock_gethost:0\nwtimeout:" +
                          std::to_string(wtimeout) + "\nlocal.big 1 0\n");
    std::string body;
    while (body.size() < static_cast<size_t>(mb) * 1024 * 1024) body += std::string(98, 'x') + "\r\n";
    write_article(server.group_dir("local.big"), 1,
                  article_text(server_message_id(1, 1, "news.test"),
                               "From: a@b\r\nSubject: big\r\nNewsgroups: local.big\r\n", body));
    if (!server.start()) {
        fprintf(stderr, "server did not start\n%s", server.console().c_str());
        return 1;
    }
    const std::string marker = "] *** disconeect***\n";
    const long idle_pages = tcp_mem_pages();
    // The start-up probe of the port was a connection too; its session's end
    // is traced a moment later.
    usleep(500 * 1000);
    const size_t cut_before = count_of(server.console(), marker);

    std::vector<std::unique_ptr<NntpClient>> stalled;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<NntpClient>();
        if (!c->connect(server.port()) || c->read_line().rfind("200 ", 0) != 0 ||
            c->command("GROUP local.big").rfind("211 ", 0) != 0) {
            fprintf(stderr, "client %d could not start\n", i);
            return 1;
        }
        c->send("ARTICLE 1\r\n");  // and never read the reply
        stalled.push_back(std::move(c));
    }
    const auto asked = std::chrono::steady_clock::now();

    long peak = 0;
    double first_cut = -1, all_cut = -1;
    while (since(asked) < wtimeout + 90) {
        long pages = tcp_mem_pages();
        if (pages > peak) peak = pages;
        size_t cut = count_of(server.console(), marker) - cut_before;
        if (cut > 0 && first_cut < 0) first_cut = since(asked);
        if (cut >= static_cast<size_t>(clients)) {
            all_cut = since(asked);
            break;
        }
        usleep(250 * 1000);
    }
    sleep(2);
    const long after_pages = tcp_mem_pages();
    const long page_kb = sysconf(_SC_PAGESIZE) / 1024;

    printf(
        "| clients | article | wtimeout | first cut s | all cut s | TCP mem idle | peak | 2 s after the cuts "
        "|\n");
    printf("| --- | --- | --- | --- | --- | --- | --- | --- |\n");
    printf("| %d | %d MB | %d | %.1f | %s | %ld pages | %ld pages (%.0f MB) | %ld pages |\n", clients, mb,
           wtimeout, first_cut,
           all_cut < 0 ? "not all within the limit" : std::to_string(all_cut).substr(0, 5).c_str(),
           idle_pages, peak, peak * page_kb / 1024.0, after_pages);
    return all_cut < 0 ? 1 : 0;
}
