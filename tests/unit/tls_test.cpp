// The TLS layer: handshakes and data both ways over either socket mode, the
// handshake's deadline against silent and dribbling peers, what is not TLS,
// loading and replacing the certificate, and the TLS settings keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "base/settings.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "store/spool.h"
#include "tests/support/harness.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A connected pair of stream sockets: [0] the server's end, [1] the client's.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

// The certificates every test here uses, made once.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        first_ = new TestPair(valid_pair(dir_->path(), "first.test"));
        second_ = new TestPair(valid_pair(dir_->path(), "second.test"));
    }
    static void TearDownTestSuite() {
        tls_forget_pair();
        delete first_;
        delete second_;
        delete dir_;
    }
    void SetUp() override {
        char why[700] = "";
        ASSERT_TRUE(tls_use_pair(first_->cert.c_str(), first_->key.c_str(), nullptr, why, sizeof why)) << why;
    }
    static TempDir* dir_;
    static TestPair* first_;
    static TestPair* second_;
};
TempDir* TlsTest::dir_;
TestPair* TlsTest::first_;
TestPair* TlsTest::second_;

// Waits for the direction a would-block asked for; false after 5 s.
bool wait_for(TlsSession* t, int fd) {
    pollfd p{fd, static_cast<short>(tls_waits_to_write(t) ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, 5000) == 1;
}

// The server side of an echo: reads up to read_size bytes at a time and
// sends them back as two pieces, until the client closes. Counts the reads
// after which data was still waiting inside TLS.
struct EchoResult {
    bool ok = false;
    int pending_after_read = 0;
    std::string protocol;
    std::string failure;
};

void echo(TlsSession* t, int fd, size_t read_size, EchoResult* r) {
    if (tls_handshake(t, 5) != 1) {
        r->failure = std::string("handshake: ") + tls_failure(t);
        return;
    }
    r->protocol = tls_protocol(t);
    std::vector<char> buf(read_size);
    for (;;) {
        long n = tls_recv(t, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (net_last_error() == net_would_block_code() && wait_for(t, fd)) continue;
            r->failure = std::string("receive: ") + tls_failure(t);
            return;
        }
        if (tls_has_pending(t)) ++r->pending_after_read;
        size_t half = static_cast<size_t>(n) / 2;
        NetPiece pieces[2] = {{buf.data(), half}, {buf.data() + half, static_cast<size_t>(n) - half}};
        while (pieces[0].length + pieces[1].length > 0) {
            long sent = tls_send_pieces(t, pieces, 2);
            if (sent < 0) {
                if (net_last_error() == net_would_block_code() && wait_for(t, fd)) continue;
                r->failure = std::string("send: ") + tls_failure(t);
                return;
            }
            for (NetPiece& p : pieces) {
                size_t take = std::min(static_cast<size_t>(sent), p.length);
                p.data += take;
                p.length -= take;
                sent -= static_cast<long>(take);
            }
        }
    }
    tls_close(t);
    r->ok = true;
}

struct EchoCase {
    const char* name;
    bool blocking;  // with receive and send time-outs, as the server's default sockets
    bool tls12_only;
    size_t read_size;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class TlsEcho : public TlsTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(TlsEcho, BytesComeBackUnchangedInEitherSocketMode) {
    const EchoCase& c = GetParam();
    SocketPair sp;
    ASSERT_TRUE(net_set_blocking(sp.fd[0], c.blocking));
    if (c.blocking) {
        net_set_receive_timeout(sp.fd[0], 5);
        net_set_send_timeout(sp.fd[0], 5);
    }
    TlsSession* t = tls_session_new(sp.fd[0]);
    ASSERT_NE(t, nullptr);
    EchoResult result;
    std::thread server(echo, t, sp.fd[0], c.read_size, &result);

    TlsClient client;
    bool shook = client.handshake(sp.fd[1], 5000, c.tls12_only);
    std::mt19937 rng(7);
    std::string sent, back;
    for (int round = 0; shook && round < 12; ++round) {
        // Chunks of up to 20,000 bytes: more than one TLS record each.
        std::string chunk(1 + rng() % 20000, '\0');
        for (char& ch : chunk) ch = static_cast<char>(rng());
        ASSERT_TRUE(client.send_all(chunk.data(), chunk.size())) << client.error();
        sent += chunk;
        char buf[65536];
        while (back.size() < sent.size()) {
            long n = client.receive(buf, sizeof buf, 5000);
            if (n <= 0) break;
            back.append(buf, static_cast<size_t>(n));
        }
    }
    client.close_notify();
    shutdown(sp.fd[1], SHUT_WR);
    server.join();
    tls_session_free(t);

    ASSERT_TRUE(shook) << client.error();
    EXPECT_TRUE(result.ok) << result.failure;
    EXPECT_TRUE(back == sent) << "sent " << sent.size() << " bytes, got " << back.size() << " back";
    EXPECT_EQ(result.protocol, client.protocol());
    EXPECT_EQ(result.protocol, c.tls12_only ? "TLSv1.2" : "TLSv1.3");
    EXPECT_EQ(client.peer_common_name(), "first.test");
    if (c.read_size < 16384) {
        EXPECT_GT(result.pending_after_read, 0);
    }
    EXPECT_EQ(net_is_blocking(sp.fd[0]), c.blocking);
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsEcho,
                         ::testing::Values(EchoCase{"blocking_tls13_small_reads", true, false, 100},
                                           EchoCase{"nonblocking_tls13_large_reads", false, false, 8192},
                                           EchoCase{"blocking_tls12_large_reads", true, true, 8192},
                                           EchoCase{"nonblocking_tls12_small_reads", false, true, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads one line over the TLS session, byte by byte (enough for a test
// peer); "" on failure.
std::string tls_line(TlsSession* t, int fd) {
    std::string line;
    char ch;
    while (line.size() < 1000) {
        long n = tls_recv(t, &ch, 1);
        if (n == 0) return "";
        if (n < 0) {
            if (net_last_error() == net_would_block_code() && wait_for(t, fd)) continue;
            return "";
        }
        line += ch;
        if (ch == '\n') return line;
    }
    return "";
}

// The test harness's client over this layer, both ways a newsreader gets
// TLS: on a port where the handshake comes first, and by STARTTLS on a
// clear connection, where the greeting it read before the upgrade is handed
// out again.
TEST_F(TlsTest, TestClientConnectsWithTlsAndUpgradesWithStartTls) {
    int listener = net_socket();
    ASSERT_GE(listener, 0);
    int port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        int p = free_port();
        if (net_bind_any(listener, static_cast<uint16_t>(p)) && net_listen(listener, 4)) port = p;
    }
    ASSERT_NE(port, 0);
    for (Transport transport : {Transport::tls, Transport::starttls}) {
        SCOPED_TRACE(transport_name(transport));
        std::string quit_line;
        std::thread server([&] {
            NetAddress peer;
            int fd = net_accept(listener, &peer);
            const char greeting[] = "200 test server\r\n";
            if (transport == Transport::starttls) {
                net_send(fd, greeting, sizeof greeting - 1);
                char line[64];
                long n = net_recv(fd, line, sizeof line);
                if (n == 10 && memcmp(line, "STARTTLS\r\n", 10) == 0) {
                    const char go[] = "382 Continue with TLS negotiation\r\n";
                    net_send(fd, go, sizeof go - 1);
                }
            }
            TlsSession* t = tls_session_new(fd);
            if (t && tls_handshake(t, 5) == 1) {
                if (transport == Transport::tls) tls_send(t, greeting, sizeof greeting - 1);
                quit_line = tls_line(t, fd);
                tls_send(t, "205 bye\r\n", 9);
                tls_close(t);
            }
            tls_session_free(t);
            net_close(fd);
        });
        NntpClient client;
        bool connected = transport == Transport::tls ? client.connect_tls(port) : [&] {
            if (!client.connect(port) || client.read_line() != "200 test server\r\n") return false;
            if (client.command("STARTTLS") != "382 Continue with TLS negotiation\r\n") return false;
            return client.start_tls();
        }();
        EXPECT_TRUE(connected);
        if (transport == Transport::tls) {
            EXPECT_EQ(client.read_line(), "200 test server\r\n");
        }
        ASSERT_NE(client.tls(), nullptr);
        EXPECT_EQ(client.tls()->protocol(), "TLSv1.3");
        EXPECT_EQ(client.command("QUIT"), "205 bye\r\n");
        EXPECT_TRUE(client.wait_closed());
        server.join();
        EXPECT_EQ(quit_line, "QUIT\r\n");
    }
    net_close(listener);
}

// A peer that says nothing, and one that sends a record header and then a
// byte every 150 ms for 6 s, both take the whole handshake time (1 s) and no
// more, in either socket mode; neither the blocking socket's own receive
// time-out (20 s) nor the dripped bytes stretch it. The upper bound leaves
// room for a loaded machine and still lies well below what either would make.
TEST_F(TlsTest, HandshakeEndsAtItsDeadlineWhateverThePeerDrips) {
    for (bool blocking : {true, false}) {
        for (bool drip : {false, true}) {
            SCOPED_TRACE(std::string(blocking ? "blocking" : "non-blocking") +
                         (drip ? ", dripping" : ", silent"));
            SocketPair sp;
            net_set_blocking(sp.fd[0], blocking);
            if (blocking) net_set_receive_timeout(sp.fd[0], 20);
            std::atomic<bool> done{false};
            std::thread dripper;
            if (drip)
                dripper = std::thread([fd = sp.fd[1], &done] {
                    // A ClientHello record header that promises 512 bytes,
                    // then its body a byte at a time.
                    std::string bytes("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
                    bytes.resize(40, '\0');
                    for (char b : bytes) {
                        if (done || send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    }
                });
            TlsSession* t = tls_session_new(sp.fd[0]);
            ASSERT_NE(t, nullptr);
            long long start = now_ms();
            EXPECT_EQ(tls_handshake(t, 1), 0) << tls_failure(t);
            long long took = now_ms() - start;
            EXPECT_GE(took, 900);
            EXPECT_LT(took, 4000);
            EXPECT_EQ(net_is_blocking(sp.fd[0]), blocking);
            tls_session_free(t);
            done = true;
            if (dripper.joinable()) dripper.join();
        }
    }
}

// What is not a TLS client fails the handshake at once, with a reason, and
// never counts as a time-out.
TEST_F(TlsTest, WhatIsNotTlsFailsTheHandshakeAtOnce) {
    std::string random_bytes(4096, '\0');
    std::mt19937 rng(11);
    for (char& ch : random_bytes) ch = static_cast<char>(rng());
    const struct {
        const char* name;
        std::string bytes;
        bool close_after;
    } cases[] = {
        {"random bytes", random_bytes, false},
        {"an NNTP command", "GROUP local.general\r\nARTICLE 1\r\n", false},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
        {"a close before anything", "", true},
        {"half a record header, then a close", "\x16\x03", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        ASSERT_EQ(send(sp.fd[1], c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), (ssize_t)c.bytes.size());
        if (c.close_after) shutdown(sp.fd[1], SHUT_WR);
        TlsSession* t = tls_session_new(sp.fd[0]);
        ASSERT_NE(t, nullptr);
        long long start = now_ms();
        EXPECT_EQ(tls_handshake(t, 5), -1);
        EXPECT_LT(now_ms() - start, 2000);
        EXPECT_STRNE(tls_failure(t), "");
        tls_close(t);  // nothing to close after a failed handshake; must not hang or crash
        tls_session_free(t);
    }
}

// The CN a new session shows after a handshake with a fresh client.
std::string served_name(TlsSession* t, int client_fd) {
    std::string name;
    std::thread client([&] {
        TlsClient c;
        if (c.handshake(client_fd, 5000)) name = c.peer_common_name();
    });
    int r = tls_handshake(t, 5);
    client.join();
    return r == 1 ? name : "handshake failed: " + std::string(tls_failure(t));
}

// A pair that fails to load leaves the one in use; a good one replaces it
// for new sessions, while a session created before goes on with the old
// context (the reference it holds).
TEST_F(TlsTest, AReloadThatFailsKeepsTheOldPairAndAGoodOneServesOnlyNewSessions) {
    SocketPair before;
    TlsSession* old_session = tls_session_new(before.fd[0]);
    ASSERT_NE(old_session, nullptr);

    TempDir dir;
    TestPair expired = expired_pair(dir.path()), mismatched = mismatched_pair(dir.path());
    char why[700];
    EXPECT_FALSE(tls_use_pair(expired.cert.c_str(), expired.key.c_str(), nullptr, why, sizeof why));
    EXPECT_NE(std::string(why).find("expired"), std::string::npos) << why;
    EXPECT_FALSE(tls_use_pair(mismatched.cert.c_str(), mismatched.key.c_str(), nullptr, why, sizeof why));
    EXPECT_FALSE(
        tls_use_pair((dir.path() + "/none.crt").c_str(), expired.key.c_str(), nullptr, why, sizeof why));
    EXPECT_TRUE(tls_ready());
    {
        SocketPair sp;
        TlsSession* t = tls_session_new(sp.fd[0]);
        EXPECT_EQ(served_name(t, sp.fd[1]), "first.test");
        tls_session_free(t);
    }

    ASSERT_TRUE(tls_use_pair(second_->cert.c_str(), second_->key.c_str(), nullptr, why, sizeof why)) << why;
    {
        SocketPair sp;
        TlsSession* t = tls_session_new(sp.fd[0]);
        EXPECT_EQ(served_name(t, sp.fd[1]), "second.test");
        tls_session_free(t);
    }
    EXPECT_EQ(served_name(old_session, before.fd[1]), "first.test");
    tls_session_free(old_session);

    tls_forget_pair();
    EXPECT_FALSE(tls_ready());
    SocketPair sp;
    EXPECT_EQ(tls_session_new(sp.fd[0]), nullptr);
}

// Writes a key protected by a passphrase: the server must refuse it, never
// ask for the passphrase on its terminal.
std::string protected_key(const std::string& dir, const std::string& source_key) {
    std::string path = dir + "/protected.key";
    FILE* in = fopen(source_key.c_str(), "rb");
    EVP_PKEY* key = in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    if (in) fclose(in);
    FILE* out = fopen(path.c_str(), "wb");
    if (key && out) PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, (void*)"secret");
    if (out) fclose(out);
    EVP_PKEY_free(key);
    return path;
}

TEST(TlsPairCheck, FindsWhatWouldStopTheServerAndHowLongTheCertificateLasts) {
    TempDir dir;
    TestPairOptions chained;
    chained.chained = true;
    TestPairOptions rsa;
    rsa.rsa = true;
    TestPair valid = valid_pair(dir.path()), expiring = expiring_pair(dir.path(), 10),
             expired = expired_pair(dir.path()), mismatched = mismatched_pair(dir.path()),
             chain = make_test_pair(dir.path(), "chain", chained),
             rsa_pair = make_test_pair(dir.path(), "rsa", rsa);
    std::string garbage = dir.path() + "/garbage.crt";
    FILE* f = fopen(garbage.c_str(), "w");
    fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
    fclose(f);
    TestPairOptions future;
    future.valid_from_days = 2;
    TestPair not_yet = make_test_pair(dir.path(), "future", future);

    const struct {
        const char* name;
        std::string cert, key;
        bool usable;
        long days_left;         // checked when >= -1000
        const char* why_holds;  // part of the reason when not usable
    } cases[] = {
        {"valid", valid.cert, valid.key, true, 365, ""},
        {"expiring in 10 days", expiring.cert, expiring.key, true, 10, ""},
        {"chain from a test authority", chain.cert, chain.key, true, 365, ""},
        {"RSA key", rsa_pair.cert, rsa_pair.key, true, 365, ""},
        {"expired", expired.cert, expired.key, false, -2, "expired"},
        {"not valid yet", not_yet.cert, not_yet.key, false, 365, "not valid yet"},
        {"key of another certificate", mismatched.cert, mismatched.key, false, 365, "private key"},
        {"key and certificate swapped", valid.key, valid.cert, false, -2000, "certificate"},
        {"no certificate file", dir.path() + "/none.crt", valid.key, false, -2000, "cannot read"},
        {"no key file", valid.cert, dir.path() + "/none.key", false, 365, "cannot read"},
        {"garbage certificate", garbage, valid.key, false, -2000, "certificate"},
        {"key behind a passphrase", valid.cert, protected_key(dir.path(), valid.key), false, 365,
         "private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPairFacts facts;
        char why[700] = "";
        EXPECT_EQ(tls_check_pair(c.cert.c_str(), c.key.c_str(), &facts, why, sizeof why), c.usable) << why;
        if (!c.usable) {
            EXPECT_NE(std::string(why).find(c.why_holds), std::string::npos) << why;
        }
        if (c.days_left >= -1000) {
            EXPECT_EQ(facts.days_left, c.days_left);
            EXPECT_NE(std::string(facts.subject).find("CN=news.test"), std::string::npos) << facts.subject;
        }
    }
}

// The TLS keys of zovo.rc: both halves of the pair or neither, a TLS port
// only with a pair and apart from the plain one, STARTTLS and AUTHINFO only
// under TLS on by default with a pair and off without one.
TEST(TlsSettings, KeysHangTogetherAndDefaultsFollowThePair) {
    const std::string pair = "tls_cert:/etc/zovo/cert.pem\ntls_key:/etc/zovo/key.pem\n";
    const struct {
        const char* name;
        std::string text;
        int ignored, mended;
        int starttls, auth_only, tls_port;
        bool configured;
    } cases[] = {
        {"no TLS", "", 0, 0, 0, 0, 0, false},
        {"a pair", pair, 0, 0, 1, 1, 0, true},
        {"a pair and a TLS port", pair + "tls_port: 563\n", 0, 0, 1, 1, 563, true},
        {"a pair, both offers off", pair + "starttls:0\ntls_auth_only:0\n", 0, 0, 0, 0, 0, true},
        {"certificate alone", "tls_cert:/c.pem\n", 1, 0, 0, 0, 0, false},
        {"key alone", "tls_key:/k.pem\n", 1, 0, 0, 0, 0, false},
        {"TLS port without a pair", "tls_port:563\n", 1, 0, 0, 0, 563, false},
        {"TLS port equal to the port", pair + "port:1119\ntls_port:1119\n", 1, 0, 1, 1, 1119, true},
        {"TLS port out of range", pair + "tls_port:70000\n", 1, 0, 1, 1, 0, true},
        {"offers without a pair", "starttls:1\ntls_auth_only:1\n", 0, 2, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parse_settings_text((c.text + "local.misc 1 0\n").c_str()), 1);
        EXPECT_STREQ(group_table[0].name, "local.misc");  // TLS lines are never taken as groups
        EXPECT_EQ(settings_ignored, c.ignored);
        EXPECT_EQ(settings_mended, c.mended);
        EXPECT_EQ(settings.starttls, c.starttls);
        EXPECT_EQ(settings.tls_auth_only, c.auth_only);
        EXPECT_EQ(settings.tls_port, c.tls_port);
        EXPECT_EQ(tls_configured(), c.configured);
    }
    ASSERT_EQ(parse_settings_text((pair + "local.misc 1 0\n").c_str()), 1);
    EXPECT_STREQ(settings.tls_cert, "/etc/zovo/cert.pem");
    EXPECT_STREQ(settings.tls_key, "/etc/zovo/key.pem");
}

}  // namespace
