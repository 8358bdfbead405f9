// The millisecond process clock used in trace lines.
#pragma once

// Milliseconds since the process started, from a steady clock.
int process_clock_ms();
