// The line reader over an in-memory stream, against a plain model of the
// rules: LF ends a line, TAB, ESC and bytes 32 to 255 are kept, every other
// byte is dropped, and a line refused at its 1024th kept byte goes on from
// the byte after it.
//
// Input: two bytes give the receive buffer size and how many bytes each
// refill delivers; the rest is what the client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection/input.h"
#include "connection/session.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/memory_stream.h"

namespace {

bool kept(uint8_t c) { return c == 9 || c == 27 || c >= 32; }

struct Expected {
    int result;
    std::string text;  // stored bytes, without CR LF
};

// The model: each read's result, up to the read that runs out of input.
std::vector<Expected> model(const uint8_t* data, size_t size) {
    std::vector<Expected> out;
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = data[i];
        if (c == '\n') {
            out.push_back({static_cast<int>(text.size()) + 2, text});
            text.clear();
        } else if (kept(c)) {
            text.push_back(static_cast<char>(c));
            if (text.size() > static_cast<size_t>(MAX_LINE_TEXT)) {
                out.push_back({LINE_TOO_LONG, text});
                text.clear();
            }
        }
    }
    out.push_back({LINE_LOST, text});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int buffer_size = 1 + data[0] * 8;
    stream = {data + 2, size - 2, 0, static_cast<size_t>(1 + data[1] % 64) * (1 + data[0] % 4)};
    std::unique_ptr<char[]> in_buf(new char[buffer_size]);
    Session s{};
    s.in_buf = in_buf.get();
    s.in_buff_size = buffer_size;

    std::vector<Expected> expected = model(stream.data, stream.size);
    for (const Expected& e : expected) {
        // A line buffer of exactly the size the reader may fill.
        std::unique_ptr<char[]> line(new char[MAX_LINE_TEXT + 3]);
        int result = read_line_with(line.get(), &s, refill_from_memory);
        FUZZ_CHECK(s.in_pos >= 0 && s.in_pos <= s.in_len && s.in_len <= s.in_buff_size);
        FUZZ_CHECK(result == e.result);
        if (result >= 0) {
            FUZZ_CHECK(memcmp(line.get(), e.text.data(), e.text.size()) == 0);
            FUZZ_CHECK(memcmp(line.get() + e.text.size(), "\r\n", 3) == 0);
        } else if (&e != &expected.back()) {
            // A refused line: its first 1024 bytes, NUL-terminated.
            FUZZ_CHECK(memcmp(line.get(), e.text.data(), e.text.size()) == 0 && line[e.text.size()] == '\0');
        }
    }
    FUZZ_CHECK(stream.pos == stream.size && s.in_len == 0);
    return 0;
}
