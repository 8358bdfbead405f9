// The benchmark's article set, shared by load_bench (which writes it as a
// spool for zovo or posts it to another server) and memory_server (which
// holds it in memory): article n's body size for a seed (80% of 1-2 KB, 20%
// of 5-50 KB), its body and its header lines. The same seed gives the same
// set in every tool.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace bench {

// The host name zovo is given, which its Message-IDs and Path lines carry.
inline const char* const HOST = "bench.local";
// The group id zovo is given for the benchmark's group.
constexpr int GROUP_ID = 1;

// Body sizes of articles 1..articles (index 0 unused).
inline std::vector<size_t> body_sizes(int articles, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<size_t> small(1024, 2048), large(5 * 1024, 50 * 1024);
    std::vector<size_t> sizes(articles + 1);
    for (int n = 1; n <= articles; ++n) sizes[n] = pick(rng) < 80 ? small(rng) : large(rng);
    return sizes;
}

// A body of whole lines of at most size bytes.
inline std::string bench_body(size_t size) {
    std::string body;
    const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
    while (body.size() + line.size() <= size) body += line;
    return body;
}

// Article number's header lines (without Message-ID, which the server gives).
inline std::string bench_headers(int number, const std::string& group) {
    return "Subject: bench article " + std::to_string(number) + "\r\nFrom: bench@bench.local\r\n" +
           "Date: 1 Jan 2024 00:00:00 GMT\r\nNewsgroups: " + group + "\r\n";
}

}  // namespace bench
