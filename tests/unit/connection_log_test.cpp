// The connection log and trace lines as written bytes: the line layout, the
// name expansion bound, and trace lines longer than the formatting buffer.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "base/settings.h"
#include "base/trace.h"
#include "platform/net.h"
#include "server/accept_loop.h"
#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace {

// Turns dotted IPv4 text into the 32-bit form write_connection_log takes; text that does not parse
// fails the test and yields 0.
uint32_t address(const char* text) {
    uint32_t a = 0;
    EXPECT_TRUE(net_parse_address(text, &a));
    return a;
}

}  // namespace

TEST(ConnectionLogLine, AddressPaddedToSixteenThenHostThenRefusalMark) {
    TempDir dir;
    const std::string path = dir.path() + "/conn.log";
    // Pointing settings.logfile at a file turns logging on; each write_connection_log call then
    // appends one line there.
    snprintf(settings.logfile, sizeof settings.logfile, "%s", path.c_str());

    write_connection_log(address("192.168.100.200"), "news.example.org", false);
    write_connection_log(address("10.0.0.7"), nullptr, true);
    // Emptying the name turns logging off, so the third write adds nothing and the whole-file
    // match sees exactly two lines.
    settings.logfile[0] = '\0';
    write_connection_log(address("10.0.0.8"), nullptr, false);  // no log file: nothing

    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    std::regex expected(stamp + R"( \[ 192\.168\.100\.200\] news\.example\.org \n)" + stamp +
                        R"( \[        10\.0\.0\.7\] ---unknown--- ==no permission==\n)");
    const std::string text = read_file(path);
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(ConnectionLogLine, ExpandedNamesLongerThan127CharactersAreRefused) {
    char out[128];
    ASSERT_TRUE(expand_time_pattern(out, sizeof out, "log-%Y.txt"));
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(log-\d{4}\.txt)"))) << out;

    // The 5 bytes of /tmp/, 119 x's and a four-digit year make 128 characters, one over the bound;
    // dropping one x gives 127, which is accepted.
    std::string long_pattern = "/tmp/" + std::string(119, 'x') + "%Y";  // 128 once expanded
    char big[512];
    EXPECT_FALSE(expand_time_pattern(big, sizeof big, long_pattern.c_str()));
    long_pattern.erase(5, 1);
    EXPECT_TRUE(expand_time_pattern(big, sizeof big, long_pattern.c_str()));
    EXPECT_EQ(strlen(big), 127u);
}

TEST(TraceLine, LongLinesAreWrittenWhole) {
    TempDir dir;
    const std::string path = dir.path() + "/out.txt";
    // Output is flushed before stdout is reopened on the file and again before the saved
    // descriptor is put back, so only the two trace lines land in it.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_TRUE(freopen(path.c_str(), "w", stdout) != nullptr);

    const std::string block(5000, 'b');
    trace_line("[%3d:%8d] out <%.*s>\n", 7, 42, static_cast<int>(block.size()), block.c_str());
    trace_line("[---:%8d] go-exit\n", 43);

    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(read_file(path), "[  7:      42] out <" + block + ">\n[---:      43] go-exit\n");
}
