// The server process seen from outside: start-up, fatal start-up errors and
// their exit status, the connection log, console redirection and the
// command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

const char* const ONE_GROUP = "local.test 1 0\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The single file in dir whose name starts with prefix ("" when none).
std::string file_with_prefix(const std::string& dir, const std::string& prefix) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path().string();
    return "";
}

// Waits until the file (found by prefix) satisfies done; returns its text.
std::string wait_file(const std::string& dir, const std::string& prefix,
                      const std::function<bool(const std::string&)>& done, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    do {
        std::string path = file_with_prefix(dir, prefix);
        text = path.empty() ? "" : read_file(path);
        if (done(text)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return text;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(ServerStart, PrintsBannerAndServesOnThePort) {
    ZovoServer server;
    server.write_settings(ONE_GROUP);
    ASSERT_TRUE(server.start()) << server.console();
    EXPECT_EQ(server.console().rfind("Quor Zovo ver 1.00 ", 0), 0u) << server.console();

    NntpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.read_line().rfind("200 ", 0), 0u);
    EXPECT_TRUE(server.running());
}

// Start-up errors end the process with status 1 and say why; status 0 is
// kept for the exit requested by a control message.
TEST(ServerStart, FatalStartupErrorsEndWithStatusOneAndAMessage) {
    struct Case {
        const char* name;
        const char* settings;  // null: no zovo.rc anywhere
        const char* message;
    } cases[] = {
        {"no settings file", nullptr, "設定ファイルがありません\n"},
        {"no group line", "show_debug:0\n", "設定ファイルの設定が足りません\n"},
        {"console file cannot be opened", "con2file:/nonexistent-dir/%Y.txt\nlocal.test 1 0\n",
         "con2fileファイルがopenできない\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZovoServer server;
        if (c.settings != nullptr) server.write_settings(c.settings);
        ASSERT_TRUE(server.start_with_args({server.rc_path()}, false));
        EXPECT_EQ(server.wait_exit(10000), 1);
        EXPECT_NE(server.console().find(c.message), std::string::npos) << server.console();
    }
}

TEST(ServerStart, PortInUseIsABindErrorWithStatusOne) {
    ZovoServer server;
    server.write_settings(ONE_GROUP);
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    ASSERT_TRUE(server.start_with_args({server.rc_path()}, false));
    EXPECT_EQ(server.wait_exit(10000), 1);
    // The default listener is the IPv6 wildcard, which takes IPv4 too.
    const std::string expected =
        "bind error :: port " + std::to_string(server.port()) + ": " + strerror(EADDRINUSE) + "\n";
    EXPECT_NE(server.console().find(expected), std::string::npos) << server.console();
    close(holder);
}

// Exactly one argument names the settings file. With more, the server looks
// for zovo.rc in its current directory, as without arguments: here a valid
// one, while the file named first would stop it (it defines no group).
TEST(ServerStart, TwoOrMoreArgumentsAreIgnored) {
    ZovoServer server;
    server.write_settings(ONE_GROUP);
    const std::string other = server.dir() + "/other.rc";
    write_file(other, "port:" + std::to_string(server.port()) + "\nshow_debug:0\n");

    const std::vector<std::vector<std::string>> ignored = {{other, "second"}, {other, "second", "third"}};
    for (const auto& args : ignored) {
        ASSERT_TRUE(server.start_with_args(args)) << args.size() << " arguments\n" << server.console();
        server.kill_now();
    }

    ASSERT_TRUE(server.start_with_args({other}, false));
    EXPECT_EQ(server.wait_exit(10000), 1);
}

// The log gets a START line, then one line per connection, accepted or
// refused, even with tracing off; a refused client gets no text at all.
TEST(ConnectionLog, OneLinePerConnectionAndRefusedOnesMarked) {
    ZovoServer server;
    server.write_settings("sock_gethost:0\nlogfile:" + server.dir() + "/conn-%Y%m%d.log\n" +
                          "user: 127.0.0.1 127.0.0.3\n" + ONE_GROUP);
    ASSERT_TRUE(server.start()) << server.console();

    NntpClient allowed;
    ASSERT_TRUE(allowed.connect(server.port(), "127.0.0.3"));
    EXPECT_EQ(allowed.read_line().rfind("200 ", 0), 0u);
    allowed.close();

    NntpClient refused;
    ASSERT_TRUE(refused.connect(server.port(), "127.0.0.2"));
    std::string extra;
    EXPECT_TRUE(refused.wait_closed(5000, &extra));
    EXPECT_EQ(extra, "");

    const std::string refused_line = "[       127.0.0.2] ---unknown--- ==no permission==";
    std::string log = wait_file(server.dir(), "conn-", [&](const std::string& t) {
        return t.find(refused_line) != std::string::npos;
    });
    auto lines = lines_of(log);
    ASSERT_GE(lines.size(), 3u) << log;
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + " START -{53}"))) << lines[0];
    EXPECT_EQ(count_of(log, "[       127.0.0.3] ---unknown--- \n"), 1u) << log;
    EXPECT_EQ(count_of(log, refused_line + "\n"), 1u) << log;
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(
            lines[i], std::regex(stamp + R"( \[ *127\.0\.0\.[123]\] ---unknown--- (==no permission==)?)")))
            << lines[i];

    EXPECT_EQ(server.console().find('['), std::string::npos) << "no trace lines at show_debug 0";
}

// In the background the console gets nothing after the notice; con2file
// takes the console output instead, START line first, traces after it.
TEST(ConsoleFile, BackgroundModeWritesConsoleOutputToTheFile) {
    ZovoServer server;
    server.write_settings("background:1\nshow_debug:1\nsock_gethost:0\ncon2file:" + server.dir() +
                          "/con-%Y.txt\n" + ONE_GROUP);
    ASSERT_TRUE(server.start()) << server.console();

    NntpClient client;
    ASSERT_TRUE(client.connect(server.port(), "127.0.0.3"));
    EXPECT_EQ(client.read_line().rfind("200 ", 0), 0u);

    std::string con = wait_file(server.dir(), "con-", [](const std::string& t) {
        return t.find(" hello 127.0.0.3 ") != std::string::npos;
    });
    auto lines = lines_of(con);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d START ={53})")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(con, std::regex(R"(\n\[  3: {0,7}\d{1,8}\] buf r=\d+,s=\d+\n)"))) << con;
    EXPECT_TRUE(std::regex_search(
        con, std::regex(R"(\n\[  3: {0,7}\d{1,8}\] hello 127\.0\.0\.3 \(--unknown--\),\d+\n)")))
        << con;

    const std::string console = server.console();
    EXPECT_EQ(console.rfind("Quor Zovo ver 1.00 ", 0), 0u) << console;
    size_t notice = console.find("バックグランド動作に入ります。\n");
    ASSERT_NE(notice, std::string::npos) << console;
    EXPECT_EQ(console.size(), notice + strlen("バックグランド動作に入ります。\n")) << console;
}

namespace {

// Posts a control message; true when it was stored (240) and the request is
// raised: the request is raised after the reply, and the session leaves
// instead of answering its next command once it is.
bool post_control(int port, const std::string& subject) {
    NntpClient c;
    if (!c.connect(port) || c.read_line().rfind("200 ", 0) != 0) return false;
    if (c.command("POST").rfind("340", 0) != 0) return false;
    c.send("From: op@example\r\nNewsgroups: control\r\nSubject: " + subject + "\r\n\r\nnow\r\n.\r\n");
    if (c.read_line().rfind("240", 0) != 0) return false;
    c.send("MODE READER\r\n");
    std::string extra;
    return c.wait_closed(5000, &extra) && extra.empty();
}

}  // namespace

// A restart takes effect once the posting command has ended, with no
// connection needed to set it off; the server then listens with the re-read
// settings (here a new port). An exit takes effect the same way and ends the
// process with status 0.
TEST(ServerRestart, RequestTakesEffectAtOnceOnTheNewPortThenExitEndsWithZero) {
    ZovoServer server;
    const std::string log = "logfile:" + server.dir() + "/conn.log\nsock_gethost:0\nshow_debug:1\n";
    server.write_settings(log + "control 1 0\n" + ONE_GROUP);
    ASSERT_TRUE(server.start()) << server.console();

    const int new_port = free_port();
    ASSERT_NE(new_port, server.port());
    server.write_settings("port:" + std::to_string(new_port) + "\n" + log + "control 1 0\n" + ONE_GROUP);
    ASSERT_TRUE(post_control(server.port(), "quor-restart"));
    ASSERT_TRUE(server.wait_console("go-restart\n"));

    NntpClient after;
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        connected = after.connect(new_port);
        if (!connected) usleep(10 * 1000);
    }
    ASSERT_TRUE(connected);
    EXPECT_EQ(after.read_line().rfind("200 ", 0), 0u);
    after.close();

    const std::string console = server.console();
    size_t wait = console.find("] wait-restart\n");
    size_t go = console.find("] go-restart\n");
    size_t restart = console.find(" ReSTART ---------------------------------------------------\n");
    ASSERT_NE(wait, std::string::npos) << console;
    EXPECT_LT(wait, go);
    EXPECT_LT(go, restart);
    EXPECT_EQ(count_of(read_file(server.dir() + "/conn.log"),
                       " ReSTART ---------------------------------------------------\n"),
              1u);

    ASSERT_TRUE(post_control(new_port, "quor-exit"));
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_TRUE(server.wait_console("] go-exit\n", 0));
}
