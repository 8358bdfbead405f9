// The process clock: a steady clock started when the program is loaded.
#include "platform/clock.h"

#include <chrono>

namespace {
const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();
}

int process_clock_ms() {
    auto elapsed = std::chrono::steady_clock::now() - process_start;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

long long steady_clock_ms() {
    auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}
