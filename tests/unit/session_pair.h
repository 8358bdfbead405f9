// A Session wired to one end of a connected socket pair, with its buffers in
// the object, for driving the connection routines without a server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "connection/session.h"
#include "platform/net.h"

// Settings the connection routines read, at their defaults (short time-outs
// so that no test waits long).
inline void use_connection_defaults() {
    settings.show_debug = 0;
    settings.sock_select = 1;
    settings.sock_bloking = 1;
    settings.sock_nagle = 1;
    settings.rtimeout = 5;
    settings.wtimeout = 5;
    settings.req_pass = 0;
    settings.in_buff_size = 1460;
    settings.out_buff_size = 2920;
}

struct SessionPair {
    Session s{};
    int peer = -1;  // the client's end
    std::vector<char> in;
    std::vector<char> out;

    explicit SessionPair(int in_size = 1460, int out_size = 2920) : in(in_size), out(out_size) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        use_socket(fds[0]);
        peer = fds[1];
        // The time-outs the accept loop gives every connection's socket.
        net_set_send_timeout(s.socket, settings.wtimeout);
        net_set_receive_timeout(s.socket, settings.rtimeout);
        const unsigned char octets[4] = {127, 0, 0, 42};
        memcpy(&s.client_addr, octets, 4);
        s.in_buf = in.data();
        s.out_buf = out.data();
        s.in_buff_size = in_size;
        s.out_buff_size = out_size;
        s.auth_user = -1;
        s.auth_state = -1;
        s.current_group = -1;
    }
    // The server side's socket, in clear.
    void use_socket(int fd) {
        s.socket = fd;
        s.upgraded = std::make_unique<PlainTransport>(fd);
        s.transport = s.upgraded.get();
    }
    ~SessionPair() {
        if (s.socket >= 0) close(s.socket);
        if (peer >= 0) close(peer);
    }

    void client_sends(const std::string& bytes) const {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Everything the server side has sent so far (waits up to 200 ms for the first byte).
    std::string client_receives(int wait_ms = 200) const {
        std::string got;
        char buf[8192];
        pollfd p{peer, POLLIN, 0};
        while (poll(&p, 1, got.empty() ? wait_ms : 0) == 1) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }
    // True when the server side's socket is closed (the client reads end of file).
    bool client_sees_close() const {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return false;
        char c;
        return read(peer, &c, 1) == 0;
    }
};
