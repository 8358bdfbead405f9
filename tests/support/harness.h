// End-to-end harness: runs the real zovo binary on a free loopback port with
// a temporary zovo.rc and spool, and talks NNTP to it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

// A temporary directory removed (recursively) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A TCP port that is free now (bound once and released).
int free_port();

// One zovo process. The settings text is written to <dir>/zovo.rc behind a
// "port:" line (the chosen port) and a "root:" line (<dir>/spool) unless the
// text sets them itself. The spool root is created empty.
class ZovoServer {
public:
    ZovoServer();
    ~ZovoServer();  // kills the process if it still runs

    const std::string& dir() const { return tmp_.path(); }
    std::string spool() const { return tmp_.path() + "/spool"; }
    std::string group_dir(const std::string& group) const { return spool() + "/" + group; }
    std::string rc_path() const { return tmp_.path() + "/zovo.rc"; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Runs another build of the server instead of this tree's (benchmarks
    // compare two builds side by side).
    void set_binary(const std::string& path) { binary_ = path; }

    // Serves TLS with the pair: the settings written next get its tls_cert:
    // and tls_key: lines and a tls_port: line with a second free port (unless
    // the text sets them itself), and start() waits for that port too.
    void use_tls(const TestPair& pair);
    // The TLS port of use_tls, or 0.
    int tls_port() const { return tls_port_; }

    // Writes zovo.rc (with the port and root lines added first).
    void write_settings(const std::string& text);
    // Takes another free port for the settings written next. A test that
    // restarts a killed server does so on a new port: the old one may have
    // been taken by another test's server meanwhile.
    void take_new_port() { port_ = free_port(); }
    // Starts the binary with the path of zovo.rc as its argument (or the given
    // arguments), console output into <dir>/console.txt, and waits until the
    // port accepts connections. Returns false if it did not come up in 10 s.
    bool start();
    bool start_with_args(const std::vector<std::string>& args, bool wait_for_port = true);
    // Waits for the process to end by itself; its exit status, or -1 when it
    // still runs after timeout_ms.
    int wait_exit(int timeout_ms);
    void kill_now();
    bool running();
    // Everything the process wrote to standard output and error so far.
    std::string console() const;
    // Waits until the console output contains text; false after timeout_ms.
    bool wait_console(const std::string& text, int timeout_ms = 5000) const;

private:
    TempDir tmp_;
    int port_;
    int tls_port_ = 0;
    TestPair tls_pair_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::string binary_ = ZOVO_BINARY;
};

// How a test's client reaches the server: in clear, with TLS from the first
// byte on the TLS port, or in clear and then STARTTLS before anything else.
// Tests take it as a parameter, so one test runs over each.
enum class Transport { clear, tls, starttls };
// "clear", "tls", "starttls": for the names of parameterised tests.
std::string transport_name(Transport t);
// Readies server for clients that come over transport: for tls and starttls
// a valid test pair made in the server's directory (use_tls), for clear
// nothing, so the settings stay as they were. Call before write_settings.
// Returns the pair (empty paths for clear).
TestPair serve_over(ZovoServer& server, Transport transport);

// A blocking NNTP client with read time-outs, in clear or over TLS.
class NntpClient {
public:
    NntpClient() = default;
    ~NntpClient();
    NntpClient(const NntpClient&) = delete;
    NntpClient& operator=(const NntpClient&) = delete;

    // Connects to 127.0.0.1:port, from source_addr (any 127.x.y.z) if given.
    bool connect(int port, const char* source_addr = nullptr);
    // Connects to address:port, address an IPv4 or IPv6 literal ("::1",
    // "::ffff:127.0.0.1" over an IPv6 socket).
    bool connect_to(const char* address, int port);
    // Connects to port and does the TLS handshake at once (the TLS port).
    bool connect_tls(int port, const char* source_addr = nullptr, bool tls12_only = false);
    // The TLS handshake on this connection, now in clear (after STARTTLS and
    // its 382). False when it fails, and when the server has sent anything
    // after the reply that is not yet read (it would not be protected).
    bool start_tls(bool tls12_only = false);
    // Connects to the server as transport says. The greeting is read next as
    // after a clear connect: with STARTTLS it came before the upgrade and is
    // handed out again by the next read, so a test reads on as it would in
    // clear. False when the connection or the upgrade fails.
    bool connect(Transport transport, const ZovoServer& server, const char* source_addr = nullptr);
    void close();
    void send(const std::string& bytes);
    // One line, CR LF included; "" on time-out or close.
    std::string read_line(int timeout_ms = 5000);
    // A multi-line reply up to and including the line ".\r\n"; "" on time-out.
    std::string read_multiline(int timeout_ms = 5000);
    // Exactly n bytes, or fewer on time-out or close.
    std::string read_bytes(size_t n, int timeout_ms = 5000);
    // Everything until the peer closes; stops after timeout_ms.
    std::string read_until_close(int timeout_ms = 5000);
    // True when the peer closes the connection (or resets it) within timeout_ms
    // without sending anything more; received bytes are returned in *extra.
    bool wait_closed(int timeout_ms = 5000, std::string* extra = nullptr);
    // send(line + "\r\n") and read_line().
    std::string command(const std::string& line);
    int fd() const { return fd_; }
    // The TLS state of the connection; null in clear.
    const TlsClient* tls() const { return tls_.get(); }

private:
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::unique_ptr<TlsClient> tls_;
    std::string buffered_;
    bool eof_ = false;
};

// Runs a shell command (a client program such as python3); returns its exit
// status, -1 when it could not run or was ended by a signal, with all it
// wrote to standard output and standard error appended to *output.
int run_command(const std::string& command, std::string* output);
