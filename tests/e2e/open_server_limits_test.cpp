// The limits a server open to the Internet needs, end to end: the total and
// per-address connection caps (with this machine exempt from the latter),
// lines that must arrive whole within line_timeout, TLS handshakes that must
// end within tls_handshake_timeout, and bind failures that say where and why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"
#include "tests/support/news_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string REFUSAL = "400 too many connections from your address, try again later\r\n";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether the server closes (or resets) c within wait_ms: what it still sent
// goes to *got. Over TLS the closing message may come a moment before the
// socket's end: the client having seen either counts.
bool closed_now(NntpClient& c, std::string* got, int wait_ms) {
    *got += c.read_until_close(wait_ms);
    if (c.wait_closed(0)) return true;
    char b;
    ssize_t n = ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends bytes one at a time, gap_ms apart, until the server closes the
// connection. Returns the seconds from the first byte to the close, or -1
// when every byte went and the connection was still open gap_ms after the
// last. What the server sent meanwhile goes to *got.
double drip_until_closed(NntpClient& c, const std::string& bytes, int gap_ms, std::string* got) {
    const Clock::time_point start = Clock::now();
    for (char b : bytes) {
        c.send(std::string(1, b));
        if (closed_now(c, got, gap_ms)) return seconds_since(start);
    }
    return -1;
}

// ---- connection caps ---------------------------------------------------------

struct Arrival {
    const char* source;  // the client's address (127.x.y.z)
    bool admitted;       // greeted, or refused with REFUSAL and closed
};

struct CapCase {
    const char* name;
    std::string settings;
    std::vector<Arrival> arrivals;  // connected in order; the admitted ones stay open
    const char* log_note;           // the mark of the refusal in the connection log
    const char* trace;              // the refusal's trace line, from its word on
};

// Each case opens its connections in order and keeps the admitted ones: the
// refused one gets the host-limit reply and the close, the log marks it, and
// the trace names the limit, the address, the full count and the refusals so
// far. 127.0.0.1 is this machine (exempt from host_limit); 127.0.0.2 and
// 127.0.0.3 are not.
TEST(ConnectionCaps, RefuseTheConnectionOverEitherCap) {
    const CapCase cases[] = {
        {"max_connections counts this machine too",
         "max_connections: 2\n",
         {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false}},
         "==max connections==",
         "max-connections 127.0.0.1 2, 1 refused\n"},
        {"max_connections counts every address together",
         "max_connections: 2\n",
         {{"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.1", false}},
         "==max connections==",
         "max-connections 127.0.0.1 2, 1 refused\n"},
        {"host_limit lets this machine past and holds another address",
         "host_limit: 1\n",
         {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", true},
          {"127.0.0.2", false}},
         "==host limit==",
         "host-limit 127.0.0.2 1, 1 refused\n"},
        {"the per-address limit is told before the total one",
         "host_limit: 1\nmax_connections: 2\n",
         {{"127.0.0.2", true}, {"127.0.0.1", true}, {"127.0.0.2", false}},
         "==host limit==",
         "host-limit 127.0.0.2 1, 1 refused\n"},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        const std::string log = server.dir() + "/conn.log";
        server.write_settings("show_debug:1\nlogfile:" + log + "\n" + c.settings + "local.test 1 0\n");
        ASSERT_TRUE(server.start()) << server.console();
        // The start-up probe of the port was a connection too: let its
        // session end before the count matters.
        usleep(300 * 1000);

        std::vector<std::unique_ptr<NntpClient>> open;
        for (const Arrival& a : c.arrivals) {
            auto client = std::make_unique<NntpClient>();
            ASSERT_TRUE(client->connect(server.port(), a.source)) << a.source;
            if (a.admitted) {
                EXPECT_EQ(client->read_line().substr(0, 4), "200 ") << a.source;
                open.push_back(std::move(client));
            } else {
                EXPECT_EQ(client->read_line(), REFUSAL) << a.source;
                EXPECT_TRUE(client->wait_closed(5000)) << a.source;
            }
        }
        for (auto& client : open) EXPECT_EQ(client->command("DATE").substr(0, 4), "111 ");
        EXPECT_TRUE(server.wait_console(c.trace)) << server.console();
        // The log line is written just after the refusal is sent.
        for (int i = 0; i < 250 && read_file(log).find(c.log_note) == std::string::npos; ++i) usleep(20 * 1000);
        EXPECT_NE(read_file(log).find(c.log_note), std::string::npos) << read_file(log);
    }
}

// A session that ends makes room under max_connections again.
TEST(ConnectionCaps, AnEndedSessionMakesRoom) {
    ZovoServer server;
    server.write_settings("max_connections: 1\nlocal.test 1 0\n");
    ASSERT_TRUE(server.start()) << server.console();
    std::string greeting;
    {
        NntpClient only;
        for (int i = 0; i < 100 && greeting.rfind("200 ", 0) != 0; ++i) {  // the probe's session may linger
            only.close();
            if (only.connect(server.port())) greeting = only.read_line();
            if (greeting.rfind("200 ", 0) != 0) usleep(20 * 1000);
        }
        ASSERT_EQ(greeting.substr(0, 4), "200 ");
        NntpClient over;
        ASSERT_TRUE(over.connect(server.port()));
        EXPECT_EQ(over.read_line(), REFUSAL);
        EXPECT_EQ(only.command("QUIT").substr(0, 4), "205 ");
    }
    greeting.clear();
    for (int i = 0; i < 250 && greeting.rfind("200 ", 0) != 0; ++i) {  // 5 s at most
        NntpClient again;
        if (again.connect(server.port())) greeting = again.read_line();
        if (greeting.rfind("200 ", 0) != 0) usleep(20 * 1000);
    }
    EXPECT_EQ(greeting.substr(0, 4), "200 ");
}

// ---- lines that must arrive whole ------------------------------------------

constexpr int LINE_TIMEOUT_S = 2;
const std::string LINE_SETTINGS = "show_debug:1\nhostname:" + news::HOST +
                                  "\nline_timeout: " + std::to_string(LINE_TIMEOUT_S) + "\nlocal.test 1 0\n";

// A command line dripped a byte every 400 ms is cut line_timeout after its
// first byte, unanswered, with the receive time-out's trace; without
// line_timeout the same line is served. Waiting for a command is not held to
// line_timeout: a client idle longer, whose line then comes whole, is served.
TEST(LineTimeout, CutsACommandLineDripFedPastIt) {
    struct {
        const char* name;
        std::string line_timeout;
        bool cut;
    } cases[] = {{"line_timeout 2", "line_timeout: 2\n", true}, {"no line_timeout", "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        server.write_settings("show_debug:1\n" + c.line_timeout + "local.test 1 0\n");
        ASSERT_TRUE(server.start()) << server.console();

        NntpClient dripper, idle;
        ASSERT_TRUE(dripper.connect(server.port()));
        ASSERT_EQ(dripper.read_line().substr(0, 4), "200 ");
        ASSERT_TRUE(idle.connect(server.port()));
        ASSERT_EQ(idle.read_line().substr(0, 4), "200 ");

        std::string got;
        const double took = drip_until_closed(dripper, "DATE now and then\r\n", 400, &got);
        if (c.cut) {
            EXPECT_GE(took, LINE_TIMEOUT_S - 0.5);
            EXPECT_LT(took, LINE_TIMEOUT_S + 2.0);
            EXPECT_EQ(got, "");
            EXPECT_TRUE(server.wait_console("recv-time-out")) << server.console();
        } else {
            EXPECT_EQ(took, -1);
            EXPECT_EQ(got.substr(0, 4), "111 ");
        }
        // idle has waited longer than line_timeout before its command.
        EXPECT_EQ(idle.command("DATE").substr(0, 4), "111 ");
    }
}

// A line that comes in parts, each well inside the time, is served.
TEST(LineTimeout, ALineInPartsWithinItIsServed) {
    ZovoServer server;
    server.write_settings(LINE_SETTINGS);
    ASSERT_TRUE(server.start()) << server.console();
    NntpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_EQ(c.read_line().substr(0, 4), "200 ");
    c.send("DA");
    usleep(800 * 1000);
    c.send("TE");
    usleep(800 * 1000);
    c.send("\r\nGROUP local.test\r\n");
    EXPECT_EQ(c.read_line().substr(0, 4), "111 ");
    EXPECT_EQ(c.read_line().substr(0, 4), "211 ");
}

// The lines of a post are held to line_timeout as commands are, from the
// moment each is asked for: a header line dripped, a text line dripped after
// more than the first block of text (when the article file is already being
// written), and a pause between two lines all cut the connection, and no
// article is left in the group.
TEST(LineTimeout, CutsAPostDripFedPastItAndStoresNothing) {
    const std::string long_text = [] {
        std::string t;
        while (t.size() < 6000) t += std::string(70, 'x') + "\r\n";
        return t;
    }();
    const std::string head = "From: a@b\r\nNewsgroups: local.test\r\nSubject: slow\r\n\r\n";
    struct {
        const char* name;
        std::string sent_at_once;  // after the 340
        std::string dripped;       // then a byte every 400 ms
    } cases[] = {
        {"a header line", "From: a@b\r\n", "Subject: dripped\r\n"},
        {"a text line after the first block", head + long_text, "a line that takes its time\r\n"},
        {"a pause between whole lines", head + "first line\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        server.write_settings(LINE_SETTINGS);
        ASSERT_TRUE(server.start()) << server.console();
        NntpClient poster;
        ASSERT_TRUE(poster.connect(server.port()));
        ASSERT_EQ(poster.read_line().substr(0, 4), "200 ");
        ASSERT_EQ(poster.command("POST").substr(0, 4), "340 ");
        poster.send(c.sent_at_once);

        std::string got;
        double took;
        if (c.dripped.empty()) {
            const Clock::time_point start = Clock::now();
            took = closed_now(poster, &got, (LINE_TIMEOUT_S + 3) * 1000) ? seconds_since(start) : -1;
        } else {
            took = drip_until_closed(poster, c.dripped, 400, &got);
        }
        EXPECT_GE(took, LINE_TIMEOUT_S - 0.5);
        EXPECT_LT(took, LINE_TIMEOUT_S + 2.0);
        EXPECT_EQ(got, "");

        NntpClient reader;
        ASSERT_TRUE(reader.connect(server.port()));
        ASSERT_EQ(reader.read_line().substr(0, 4), "200 ");
        EXPECT_EQ(reader.command("GROUP local.test").substr(0, 6), "211 0 ");
        for (const auto& entry : std::filesystem::directory_iterator(server.group_dir("local.test"))) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(name.find_first_not_of("0123456789"), std::string::npos) << "article file " << name;
        }
    }
}

// ---- TLS handshakes --------------------------------------------------------

// A handshake that stops half way is cut tls_handshake_timeout after it
// began, on the TLS port and after STARTTLS, long before rtimeout; a whole
// handshake goes through, and over TLS a command line dripped past
// line_timeout is cut as in clear.
TEST(HandshakeTimeout, CutsAStalledHandshake) {
    ZovoServer server;
    serve_over(server, Transport::tls);
    server.write_settings("show_debug:1\ntls_handshake_timeout: 2\nline_timeout: 2\nlocal.test 1 0\n");
    ASSERT_TRUE(server.start()) << server.console();

    NntpClient on_tls_port, after_starttls;
    ASSERT_TRUE(on_tls_port.connect(server.tls_port()));
    on_tls_port.send(std::string("\x16\x03\x01\x00", 4));  // a record header, never finished
    ASSERT_TRUE(after_starttls.connect(server.port()));
    ASSERT_EQ(after_starttls.read_line().substr(0, 4), "200 ");
    ASSERT_EQ(after_starttls.command("STARTTLS").substr(0, 4), "382 ");
    after_starttls.send(std::string("\x16\x03", 2));
    const Clock::time_point start = Clock::now();

    for (NntpClient* c : {&on_tls_port, &after_starttls}) {
        std::string got;
        EXPECT_TRUE(closed_now(*c, &got, 6000));
        EXPECT_LT(seconds_since(start), 4.5);
        EXPECT_GE(seconds_since(start), 1.5);
    }
    EXPECT_TRUE(server.wait_console("tls-handshake-time-out")) << server.console();
    EXPECT_TRUE(server.wait_console("starttls-handshake-time-out")) << server.console();

    NntpClient whole;
    ASSERT_TRUE(whole.connect(Transport::tls, server));
    ASSERT_EQ(whole.read_line().substr(0, 4), "200 ");

    std::string got;
    const double took = drip_until_closed(whole, "DATE slowly\r\n", 400, &got);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(got, "");
}

// ---- listening sockets -----------------------------------------------------

// A listening socket on address and port (IPv4 or IPv6 literal), so the
// server cannot bind them; -1 when it cannot be made.
int hold(const char* address, int port) {
    sockaddr_storage sa{};
    socklen_t len;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        return -1;
    }
    int fd = socket(sa.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket that cannot be bound ends the start with status 1 and
// a message that names the address, the port and the system's reason: on
// the plain port, on the TLS port, and on an IPv6 address.
TEST(ListenFailure, TheBindErrorSaysWhereAndWhy) {
    struct {
        const char* name;
        const char* listen;
        const char* held_address;
        bool tls_port;
    } cases[] = {{"plain port", "127.0.0.1", "127.0.0.1", false},
                 {"TLS port", "127.0.0.1", "127.0.0.1", true},
                 {"IPv6 address", "::1", "::1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        serve_over(server, Transport::tls);
        server.write_settings(std::string("listen: ") + c.listen + "\nlocal.test 1 0\n");
        const int port = c.tls_port ? server.tls_port() : server.port();
        const int holder = hold(c.held_address, port);
        ASSERT_GE(holder, 0);
        ASSERT_TRUE(server.start_with_args({server.rc_path()}, false));
        EXPECT_EQ(server.wait_exit(10000), 1);
        const std::string expected = std::string("bind error ") + c.held_address + " port " +
                                     std::to_string(port) + ": " + strerror(EADDRINUSE) + "\n";
        EXPECT_NE(server.console().find(expected), std::string::npos) << server.console();
        close(holder);
    }
}

}  // namespace
