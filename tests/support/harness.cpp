// End-to-end harness: a zovo process on a free loopback port and a small
// blocking NNTP client.
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Runs the real zovo binary as a child process in a private temporary directory and talks NNTP to
// it over loopback. ZovoServer picks ports when it is built; use_tls or serve_over must come
// before write_settings, which writes zovo.rc, and start spawns the process with output into
// console.txt and polls until the ports accept. running reaps the child and keeps its exit status.
// On destruction the process is killed and the console is scanned for sanitizer reports.
// NntpClient keeps received bytes in buffered_: fill appends to it, and each read_* function takes
// complete units from its front, over a plain socket or a TlsClient once the handshake is done.
extern char** environ;

namespace {

// A steady clock, so deadlines are not moved by changes to the wall clock.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool port_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TempDir::TempDir() {
    char tmpl[] = "/tmp/zovo-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    // When mkdtemp fails, the path is "/tmp", which the destructor never removes.
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

// Ports are taken below the system's ephemeral range (which starts at 32768),
// so a client connection of a test running alongside can never be holding the
// port a server is about to bind.
int free_port() {
    // Seeded once per process from its pid and the clock, so test processes run side by side draw
    // different port sequences.
    static unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(now_ms());
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // The range is 20000 to 31999: (seed >> 8) % 12000 = 11999 gives 31999, still below 32768.
        int port = 20000 + static_cast<int>((seed >> 8) % 12000);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        // A socket that could not be made fails bind too and counts as a port in use. After 200
        // failures the result is 0.
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

ZovoServer::ZovoServer() : port_(free_port()) { std::filesystem::create_directories(spool()); }

// A server built with a sanitizer writes its findings to standard error,
// which lands in the console file: any such report fails the test.
ZovoServer::~ZovoServer() {
    // Killed first so that the console file is complete before it is scanned. Only the first
    // marker found is reported, with up to 4000 characters from it.
    kill_now();
    std::string text = console();
    for (const char* marker :
         {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
        size_t at = text.find(marker);
        if (at != std::string::npos) {
            ADD_FAILURE() << "the server reported a sanitizer finding:\n" << text.substr(at, 4000);
            break;
        }
    }
}

void ZovoServer::use_tls(const TestPair& pair) {
    tls_pair_ = pair;
    // Draws again until the TLS port differs from the plain one.
    do tls_port_ = free_port();
    while (tls_port_ == port_);
}

void ZovoServer::write_settings(const std::string& text) {
    // A key counts only at the start of the text or right after a newline, so "xport:" or an
    // indented key does not suppress the default.
    auto has_key = [&](const char* key) {
        return text.rfind(key, 0) == 0 || text.find(std::string("\n") + key) != std::string::npos;
    };
    std::string all;
    if (!has_key("port:")) all += "port:" + std::to_string(port_) + "\n";
    if (!has_key("root:")) all += "root:" + spool() + "\n";
    if (tls_port_ != 0) {
        if (!has_key("tls_cert:")) all += "tls_cert:" + tls_pair_.cert + "\n";
        if (!has_key("tls_key:")) all += "tls_key:" + tls_pair_.key + "\n";
        if (!has_key("tls_port:")) all += "tls_port:" + std::to_string(tls_port_) + "\n";
    }
    // The defaults come before the test's text. The file is truncated and rewritten, so this may
    // be called again before a restart.
    all += text;
    if (!all.empty() && all.back() != '\n') all += '\n';
    std::ofstream(rc_path(), std::ios::binary) << all;
}

bool ZovoServer::start() { return start_with_args({rc_path()}); }

bool ZovoServer::start_with_args(const std::vector<std::string>& args, bool wait_for_port) {
    std::string console_path = dir() + "/console.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Opened in append mode, so output from several runs in the same directory piles up in one
    // console file.
    posix_spawn_file_actions_addopen(&actions, 1, console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv_s = {binary_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server looks for zovo.rc in its current directory too: run it in
    // the test's own directory so nothing outside is ever picked up.
    posix_spawn_file_actions_addchdir_np(&actions, dir().c_str());
    int rc = ::posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    // Cleared so a status from an earlier run is not returned by wait_exit for this one.
    exit_status_ = -1;
    if (!wait_for_port) return true;
    long long deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
        // A process that has already exited ends the wait at once rather than after the full 10 s.
        if (!running()) return false;
        if (port_accepts(port_) && (tls_port_ == 0 || port_accepts(tls_port_))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ZovoServer::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        // A signal is reported as 128 plus its number, so SIGKILL gives 137. Once reaped, pid_ is
        // -1 and later calls return false without waiting again.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    return false;
}

// Returns -1 if the process is still running at the deadline. Otherwise it returns the status
// recorded by running.
int ZovoServer::wait_exit(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (running()) {
        if (now_ms() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_status_;
}

void ZovoServer::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// Rereads the whole file on each call, so it includes everything written up to now.
std::string ZovoServer::console() const {
    std::ifstream in(dir() + "/console.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ZovoServer::wait_console(const std::string& text, int timeout_ms) const {
    long long deadline = now_ms() + timeout_ms;
    // Checks at least once, even with a timeout of 0.
    do {
        if (console().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (now_ms() < deadline);
    return false;
}

std::string transport_name(Transport t) {
    switch (t) {
    case Transport::clear: return "clear";
    case Transport::tls: return "tls";
    case Transport::starttls: return "starttls";
    }
    return "unknown";
}

TestPair serve_over(ZovoServer& server, Transport transport) {
    if (transport == Transport::clear) return TestPair{};
    // Made in the server's directory, so the pair is removed along with it.
    TestPair pair = valid_pair(server.dir());
    server.use_tls(pair);
    return pair;
}

NntpClient::~NntpClient() { close(); }

bool NntpClient::connect_tls(int port, const char* source_addr, bool tls12_only) {
    return connect(port, source_addr) && start_tls(tls12_only);
}

bool NntpClient::start_tls(bool tls12_only) {
    // Bytes already buffered arrived in clear. Refusing here keeps them from being taken as part
    // of the protected stream.
    if (fd_ < 0 || !buffered_.empty()) return false;
    tls_ = std::make_unique<TlsClient>();
    if (tls_->handshake(fd_, 10000, tls12_only)) return true;
    close();
    return false;
}

bool NntpClient::connect(Transport transport, const ZovoServer& server, const char* source_addr) {
    switch (transport) {
    case Transport::clear: return connect(server.port(), source_addr);
    case Transport::tls: return connect_tls(server.tls_port(), source_addr);
    case Transport::starttls: {
        if (!connect(server.port(), source_addr)) return false;
        std::string greeting = read_line();
        // The greeting is read before STARTTLS, and the 382 reply must leave nothing buffered for
        // start_tls to accept the upgrade.
        if (greeting.empty() || command("STARTTLS").rfind("382 ", 0) != 0 || !start_tls()) {
            close();
            return false;
        }
        // Put back only after the handshake, since start_tls refuses a non-empty buffer. The next
        // read_line returns the greeting.
        buffered_ = greeting;
        return true;
    }
    }
    return false;
}

bool NntpClient::connect(int port, const char* source_addr) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (source_addr) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        // Port 0 lets the kernel choose the local port, while the source address stays the one
        // given.
        src.sin_port = 0;
        if (::inet_pton(AF_INET, source_addr, &src.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            close();
            return false;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close();
        return false;
    }
    eof_ = false;
    buffered_.clear();
    return true;
}

bool NntpClient::connect_to(const char* address, int port) {
    close();
    sockaddr_storage sa{};
    socklen_t length;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return false;
    }
    fd_ = ::socket(sa.ss_family, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
        close();
        return false;
    }
    eof_ = false;
    buffered_.clear();
    return true;
}

void NntpClient::close() {
    // The TLS object goes first, while its socket is still open.
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void NntpClient::send(const std::string& bytes) {
    if (tls_) {
        tls_->send_all(bytes.data(), bytes.size());
        return;
    }
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Any error
        // or zero ends the send silently, and partial sends are continued.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Receives whatever arrives within timeout_ms; false on time-out or close.
bool NntpClient::fill(int timeout_ms) {
    if (fd_ < 0 || eof_) return false;
    char buf[65536];
    ssize_t n;
    if (tls_) {
        // A negative result from the TLS receive is a time-out and leaves eof_ unset, so later
        // reads may still succeed.
        n = tls_->receive(buf, sizeof buf, timeout_ms);
        if (n < 0) return false;
    } else {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        n = ::recv(fd_, buf, sizeof buf, 0);
    }
    // Zero bytes, or a recv error, mark the connection as ended, and every later fill fails at
    // once.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string NntpClient::read_line(int timeout_ms) {
    // One deadline covers the whole line across several fills. On time-out, a partial line stays
    // buffered.
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t pos = buffered_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buffered_.substr(0, pos + 2);
            buffered_.erase(0, pos + 2);
            return line;
        }
        long long left = deadline - now_ms();
        if (left <= 0 || !fill(static_cast<int>(left))) return "";
    }
}

std::string NntpClient::read_multiline(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // A reply with no lines leaves the terminator at the very front of the buffer, for example
        // right after "215 ...\r\n" has been read.
        if (buffered_.rfind(".\r\n", 0) == 0) {
            std::string all = buffered_.substr(0, 3);
            buffered_.erase(0, 3);
            return all;
        }
        // Requiring CR LF before the dot keeps dot-stuffed lines such as "..x" from ending the
        // reply.
        size_t pos = buffered_.find("\r\n.\r\n");
        if (pos != std::string::npos) {
            std::string all = buffered_.substr(0, pos + 5);
            buffered_.erase(0, pos + 5);
            return all;
        }
        long long left = deadline - now_ms();
        if (left <= 0 || !fill(static_cast<int>(left))) return "";
    }
}

std::string NntpClient::read_bytes(size_t n, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (buffered_.size() < n) {
        long long left = deadline - now_ms();
        if (left <= 0 || !fill(static_cast<int>(left))) break;
    }
    // Anything past n stays buffered for the next read.
    size_t take = std::min(n, buffered_.size());
    std::string out = buffered_.substr(0, take);
    buffered_.erase(0, take);
    return out;
}

std::string NntpClient::read_until_close(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (!eof_) {
        long long left = deadline - now_ms();
        if (left <= 0) break;
        // The result is ignored: the loop ends only on eof_ or at the deadline.
        fill(static_cast<int>(left));
    }
    std::string out;
    out.swap(buffered_);
    return out;
}

bool NntpClient::wait_closed(int timeout_ms, std::string* extra) {
    std::string got = read_until_close(timeout_ms);
    if (extra) *extra = got;
    // Bytes left unread from earlier replies count as well, so a leftover reply makes this false.
    return eof_ && got.empty();
}

std::string NntpClient::command(const std::string& line) {
    send(line + "\r\n");
    return read_line();
}

int run_command(const std::string& command, std::string* output) {
    // Run through popen's shell with standard error merged into the pipe, so both appear in
    // *output in the order they were written.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
