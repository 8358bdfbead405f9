// Hostile and careless clients against the TLS port and STARTTLS: text in
// clear where a handshake belongs, random bytes, handshakes that stop half
// way, a thousand handshakes at once, commands smuggled behind STARTTLS, a
// login sent in clear in one go under tls_auth_only, and a restart with a
// pair that cannot be used. In each case the server goes on,
// and sessions opened before (one in clear, one over TLS) still answer.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/tls_client.h"
#include "tests/support/test_certificates.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The receive time-out of the test servers: the least the settings allow.
constexpr int RTIMEOUT_S = 180;
// The time a handshake may take in all: tls_handshake_timeout's default.
constexpr int HANDSHAKE_TIMEOUT_S = 30;

const std::string SETTINGS = "hostname:news.test\nrtimeout:" + std::to_string(RTIMEOUT_S) +
                             "\npass:ann secret\nlocal.general 1 0\nlocal.staff 2 0 %ann\n";

// Handshakes started at once by the burst test (a sanitizer build of the
// server takes some seconds for them too).
constexpr int BURST = 1000;

// Lets this process, and the server it starts next, hold the burst's
// connections (and some more) at once. False when the hard limit is lower.
bool raise_file_limit(rlim_t wanted) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur >= wanted) return true;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < wanted) return false;
    r.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// A session in clear and one over TLS, opened before a hostile case and
// asked for the date after it: neither may notice the case.
struct Bystanders {
    NntpClient clear, tls;

    void open(const ZovoServer& server) {
        ASSERT_TRUE(clear.connect(Transport::clear, server));
        ASSERT_EQ(clear.read_line().substr(0, 4), "200 ");
        ASSERT_TRUE(tls.connect(Transport::tls, server));
        ASSERT_EQ(tls.read_line().substr(0, 4), "200 ");
    }
    void still_answer() {
        EXPECT_EQ(clear.command("DATE").substr(0, 4), "111 ") << "the session in clear";
        EXPECT_EQ(tls.command("DATE").substr(0, 4), "111 ") << "the session over TLS";
    }
};

// True when what a client got in clear from the TLS port holds no NNTP reply:
// nothing at all, or a TLS record (an alert, or the server's handshake).
bool only_tls_records(const std::string& got) {
    return got.empty() || static_cast<unsigned char>(got[0]) == 0x15 ||
           static_cast<unsigned char>(got[0]) == 0x16;
}

// Reads what comes until the server closes the connection, for timeout_ms at
// most; true when it did close (or reset) it within that time.
bool closes(NntpClient& c, int timeout_ms, std::string* got) {
    *got = c.read_until_close(timeout_ms);
    char b;
    ssize_t n = ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class TlsHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file_limit_raised_ = raise_file_limit(2 * BURST + 256);
        certs_ = new TempDir();
        server_ = new ZovoServer();
        server_->use_tls(valid_pair(certs_->path()));
        server_->write_settings(SETTINGS);
        ASSERT_TRUE(server_->start()) << server_->console();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete certs_;
        server_ = nullptr;
        certs_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_ != nullptr && server_->running());
        bystanders_.open(*server_);
    }
    void TearDown() override {
        EXPECT_TRUE(server_->running()) << server_->console();
        bystanders_.still_answer();
    }

    static ZovoServer* server_;
    static TempDir* certs_;
    static bool file_limit_raised_;
    Bystanders bystanders_;
};

ZovoServer* TlsHostile::server_ = nullptr;
TempDir* TlsHostile::certs_ = nullptr;
bool TlsHostile::file_limit_raised_ = false;

// Text in clear on the TLS port fails the handshake at its first record
// header: the connection closes at once, and nothing in clear comes back.
TEST_F(TlsHostile, PlainTextOnTheTlsPortIsClosedWithoutAReply) {
    const std::string texts[] = {
        "CAPABILITIES\r\n",
        "QUIT\r\n",
        "AUTHINFO USER ann\r\nAUTHINFO PASS secret\r\n",
        "GET / HTTP/1.0\r\n\r\n",
        std::string(3000, 'x') + "\r\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        NntpClient c;
        ASSERT_TRUE(c.connect(server_->tls_port()));
        c.send(text);
        std::string got;
        EXPECT_TRUE(closes(c, 10000, &got)) << "still open after 10 s";
        EXPECT_TRUE(only_tls_records(got)) << got;
        EXPECT_EQ(got.find("\r\n"), std::string::npos) << got;
    }
}

// Random bytes where the ClientHello belongs, bare or behind a plausible
// handshake record header, then the end of the client's sending: the
// handshake fails within a bound whatever they hold.
TEST_F(TlsHostile, RandomBytesAsAHandshakeFailIt) {
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        size_t length = 1 + random() % 2048;
        std::string bytes(length, '\0');
        for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
        if (seed % 2 == 0) {
            // A handshake record of TLS 1.0..1.2 framing with its length
            // right, so the library parses the random body as a hello.
            const char header[] = {0x16, 0x03, static_cast<char>(1 + seed % 3),
                                   static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
            bytes.insert(0, header, sizeof header);
            if (length >= 4) bytes[5] = 0x01;  // ClientHello
        }
        NntpClient c;
        ASSERT_TRUE(c.connect(server_->tls_port()));
        c.send(bytes);
        ::shutdown(c.fd(), SHUT_WR);
        std::string got;
        EXPECT_TRUE(closes(c, 10000, &got)) << "still open after 10 s";
        EXPECT_TRUE(only_tls_records(got));
        EXPECT_EQ(got.find("200 "), std::string::npos);
    }
}

// Handshakes that stop half way, on the TLS port and after STARTTLS, are
// cut once tls_handshake_timeout has passed, and meanwhile hold up nobody else.
TEST_F(TlsHostile, AHandshakeThatStopsIsCutAtTheHandshakeTimeout) {
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 10u);
    NntpClient silent, half, after_starttls;
    ASSERT_TRUE(silent.connect(server_->tls_port()));
    ASSERT_TRUE(half.connect(server_->tls_port()));
    half.send(hello.substr(0, hello.size() / 2));
    ASSERT_TRUE(after_starttls.connect(server_->port()));
    ASSERT_EQ(after_starttls.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(after_starttls.command("STARTTLS"), "382 Continue with TLS negotiation\r\n");
    after_starttls.send(hello.substr(0, 7));
    auto start = Clock::now();

    // While they wait, new clients on both ports get through.
    bystanders_.still_answer();
    for (Transport t : {Transport::clear, Transport::tls, Transport::starttls}) {
        NntpClient c;
        ASSERT_TRUE(c.connect(t, *server_)) << transport_name(t);
        EXPECT_EQ(c.read_line().substr(0, 4), "200 ") << transport_name(t);
        EXPECT_EQ(c.command("DATE").substr(0, 4), "111 ") << transport_name(t);
    }

    struct Stalled {
        const char* name;
        NntpClient* client;
    } stalled[] = {{"nothing sent", &silent}, {"half a hello", &half}, {"after STARTTLS", &after_starttls}};
    for (const Stalled& s : stalled) {
        SCOPED_TRACE(s.name);
        double limit = HANDSHAKE_TIMEOUT_S + 20 - seconds_since(start);
        std::string got;
        EXPECT_TRUE(closes(*s.client, static_cast<int>(limit * 1000), &got)) << "never cut";
        double took = seconds_since(start);
        EXPECT_GE(took, HANDSHAKE_TIMEOUT_S - 2) << "cut before tls_handshake_timeout";
        EXPECT_LT(took, HANDSHAKE_TIMEOUT_S + 20) << "not cut at tls_handshake_timeout";
        EXPECT_TRUE(only_tls_records(got)) << got;
    }
    // The bystanders have idled about as long as the stalled clients, so the
    // same time-out may cut them too: new ones take their place for the check
    // that the server still answers.
    bystanders_.clear.close();
    bystanders_.tls.close();
    bystanders_.open(*server_);
}

// A client side of TLS that runs many handshakes at once from one thread,
// each on its own non-blocking socket, and reads each greeting.
class HandshakeBurst {
public:
    explicit HandshakeBurst(int port) : port_(port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_) SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }
    ~HandshakeBurst() {
        for (Conn& c : conns_) {
            SSL_free(c.ssl);
            if (c.fd >= 0) ::close(c.fd);
        }
        SSL_CTX_free(ctx_);
    }

    // Connects count clients at once and drives their handshakes until each
    // has its greeting or failed, or timeout_ms ran out. Returns how many
    // were greeted with a 200 line over TLS.
    int run(int count, int timeout_ms) {
        if (!ctx_) return 0;
        for (int i = 0; i < count; ++i) conns_.push_back(open_one());
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<pollfd> waits;
        std::vector<Conn*> waiting;
        for (;;) {
            waits.clear();
            waiting.clear();
            for (Conn& c : conns_) {
                if (c.done) continue;
                short events = step(c);
                if (c.done) continue;
                waits.push_back(pollfd{c.fd, events, 0});
                waiting.push_back(&c);
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (waits.empty() || left <= 0) break;
            ::poll(waits.data(), waits.size(), static_cast<int>(left));
        }
        int greeted = 0;
        for (const Conn& c : conns_)
            greeted += c.got.rfind("200 ", 0) == 0 && c.got.find("\r\n") != std::string::npos;
        return greeted;
    }
    std::string first_failure() const {
        for (const Conn& c : conns_)
            if (c.got.rfind("200 ", 0) != 0) return c.why.empty() ? "no greeting: " + c.got : c.why;
        return "";
    }

private:
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        bool shaken = false;
        bool done = false;
        std::string got, why;
    };

    Conn open_one() {
        Conn c;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c.fd < 0 ||
            (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) ||
            !(c.ssl = SSL_new(ctx_))) {
            c.done = true;
            c.why = "connect failed";
            return c;
        }
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_connect_state(c.ssl);
        return c;
    }

    // Moves one connection on as far as it goes now; the events to wait for.
    short step(Conn& c) {
        for (;;) {
            char buf[512];
            int r = c.shaken ? SSL_read(c.ssl, buf, sizeof buf) : SSL_do_handshake(c.ssl);
            if (r > 0) {
                if (!c.shaken) {
                    c.shaken = true;
                    continue;
                }
                c.got.append(buf, static_cast<size_t>(r));
                if (c.got.find("\r\n") != std::string::npos) {
                    c.done = true;
                    return 0;
                }
                continue;
            }
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ) return POLLIN;
            if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
            c.done = true;
            c.why = c.shaken ? "closed before the greeting" : "handshake failed";
            return 0;
        }
    }

    int port_;
    SSL_CTX* ctx_ = nullptr;
    std::vector<Conn> conns_;
};

// A thousand clients start their handshakes in the same instant: each is
// greeted, and the server answers as before once they have gone.
TEST_F(TlsHostile, AThousandHandshakesAtOnceAreAllGreeted) {
    if (!file_limit_raised_) GTEST_SKIP() << "the hard limit of open files is below " << 2 * BURST + 256;
    auto start = Clock::now();
    {
        HandshakeBurst burst(server_->tls_port());
        int greeted = burst.run(BURST, 90000);
        EXPECT_EQ(greeted, BURST) << burst.first_failure();
    }
    std::printf("%d handshakes and greetings in %.2f s\n", BURST, seconds_since(start));
    NntpClient after;
    ASSERT_TRUE(after.connect(Transport::tls, *server_));
    EXPECT_EQ(after.read_line().substr(0, 4), "200 ");
    EXPECT_EQ(after.command("DATE").substr(0, 4), "111 ");
}

// Lines sent behind STARTTLS in the same packet reached the server in clear,
// so anyone on the path could have put them there: they are dropped, and the
// session under TLS starts afresh (no group, no user). The first reply the
// client reads under TLS answers its own first command there.
TEST_F(TlsHostile, CommandsBehindStarttlsAreDiscarded) {
    std::string many_lines;  // more than the line buffer holds
    for (int i = 0; i < 200; ++i) many_lines += "GROUP local.general\r\n";
    const struct {
        const char* name;
        std::string behind;  // sent with STARTTLS in one packet
    } cases[] = {
        {"a group and QUIT", "GROUP local.general\r\nQUIT\r\n"},
        {"a login", "AUTHINFO USER ann\r\nAUTHINFO PASS secret\r\n"},
        {"half a line", "GROUP local.gen"},
        {"many lines", many_lines},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        NntpClient c;
        ASSERT_TRUE(c.connect(server_->port(), "127.0.0.2"));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        c.send("STARTTLS\r\n" + k.behind);
        ASSERT_EQ(c.read_line(), "382 Continue with TLS negotiation\r\n");
        // start_tls also fails when anything more came in clear.
        ASSERT_TRUE(c.start_tls());
        EXPECT_EQ(c.command("DATE").substr(0, 4), "111 ");
        EXPECT_EQ(c.command("NEXT"), "412 Not in a newsgroup.\r\n");
        // Not authenticated: AUTHINFO is still offered, and works now.
        c.send("CAPABILITIES\r\n");
        std::string caps = c.read_multiline();
        EXPECT_NE(caps.find("\r\nAUTHINFO USER\r\n"), std::string::npos) << caps;
        EXPECT_EQ(c.command("AUTHINFO USER ann"), "381 PASS required\r\n");
        EXPECT_EQ(c.command("AUTHINFO PASS secret"), "281 authinfo succeeded\r\n");
    }
}

// Under tls_auth_only (on by default with a certificate) AUTHINFO in clear is
// refused with 483 except from this machine's own address. A client that
// sends its login in one go, without waiting for the replies, gets one reply
// per line: the refusal reads nothing behind it, so the PASS line is answered
// as a command of its own and the command behind it as usual.
TEST_F(TlsHostile, AuthinfoSentInOneGoIsAnsweredLineByLine) {
    const std::string refused = "483 Encryption or stronger authentication required\r\n";
    const struct {
        const char* source;
        std::string user_reply, pass_reply, group_reply;
    } cases[] = {
        {"127.0.0.2", refused, refused, "480 Authentication required\r\n"},
        {"127.0.0.1", "381 PASS required\r\n", "281 authinfo succeeded\r\n", "211 0 0 0 local.staff\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.source);
        NntpClient c;
        ASSERT_TRUE(c.connect(server_->port(), k.source));
        ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
        c.send("AUTHINFO USER ann\r\nAUTHINFO PASS secret\r\nDATE\r\nGROUP local.staff\r\n");
        EXPECT_EQ(c.read_line(), k.user_reply);
        EXPECT_EQ(c.read_line(), k.pass_reply);
        EXPECT_EQ(c.read_line().substr(0, 4), "111 ");
        EXPECT_EQ(c.read_line(), k.group_reply);
    }
}

// Whether the console output past its first from bytes says text within five
// seconds.
bool console_says(const ZovoServer& server, const std::string& text, size_t from) {
    for (int i = 0; i < 500; ++i) {
        if (server.console().find(text, from) != std::string::npos) return true;
        usleep(10 * 1000);
    }
    return false;
}

// The common name the TLS port shows a new client once the server greets
// again after a restart; "" when none did within ten seconds.
std::string name_shown_after_restart(const ZovoServer& server) {
    for (int i = 0; i < 400; ++i) {
        NntpClient c;
        if (c.connect(Transport::tls, server) && c.read_line().rfind("200 ", 0) == 0)
            return c.tls()->peer_common_name();
        usleep(25 * 1000);
    }
    return "";
}

// A restart loads the pair again: a renewed one is shown from then on, while
// one that cannot be used (expired, key of another certificate) leaves the
// pair in use in place, and the console says so. A session over TLS meets
// each restart as one in clear does (a session open across a restart ends at
// its next command, whatever the pair).
TEST(TlsHostileRestart, APairThatFailsToLoadKeepsTheOneInUse) {
    TempDir certs;
    TestPair first = valid_pair(certs.path(), "first.test"),
             renewed = valid_pair(certs.path(), "renewed.test"), expired = expired_pair(certs.path()),
             mismatched = mismatched_pair(certs.path());
    ZovoServer server;
    server.use_tls(first);
    server.write_settings(SETTINGS);
    ASSERT_TRUE(server.start()) << server.console();
    ASSERT_EQ(name_shown_after_restart(server), "first.test");

    const struct {
        const char* name;
        const TestPair& pair;
        std::string said;   // on the console, "" for none
        std::string shown;  // the common name shown after the restart
    } cases[] = {
        {"expired", expired, "has expired; the certificate in use stays", "first.test"},
        {"key of another certificate", mismatched, "the certificate in use stays", "first.test"},
        {"renewed", renewed, "", "renewed.test"},
        {"expired after the renewal", expired, "has expired; the certificate in use stays", "renewed.test"},
    };
    size_t console_seen = server.console().size();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Bystanders bystanders;
        bystanders.open(server);
        server.write_settings("tls_cert:" + k.pair.cert + "\ntls_key:" + k.pair.key + "\n" + SETTINGS);
        ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
        // Taken once the console says so: connections from then on wait for
        // the rebuild.
        ASSERT_TRUE(console_says(server, "restart requested by signal", console_seen)) << server.console();
        if (!k.said.empty()) {
            EXPECT_TRUE(console_says(server, k.said, console_seen)) << server.console();
        }
        EXPECT_EQ(name_shown_after_restart(server), k.shown);
        EXPECT_TRUE(server.running());
        // The TLS session meets the restart as the one in clear does: the
        // same reply, or the same end.
        std::string clear_reply = bystanders.clear.command("DATE"),
                    tls_reply = bystanders.tls.command("DATE");
        EXPECT_EQ(tls_reply.substr(0, 4), clear_reply.substr(0, 4));
        console_seen = server.console().size();
    }
}

}  // namespace
