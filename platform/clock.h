// The millisecond process clock used in trace lines.
#pragma once

// Milliseconds since the process started, from a steady clock.
int process_clock_ms();

// Milliseconds of a steady clock, for deadlines (never wraps in practice).
long long steady_clock_ms();
