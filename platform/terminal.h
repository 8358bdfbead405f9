// Reading a secret from standard input: without echo on a terminal.
#pragma once

#include <string>

// Reads one line from standard input into line (its newline and a CR before
// it removed). On a terminal, prompt is written to standard error first and
// the typed characters are not echoed. False at end of input or on a read
// error, and for a line longer than limit bytes (nothing is kept then).
bool read_secret_line(const char* prompt, std::string* line, size_t limit);

// Whether standard input is a terminal.
bool input_is_terminal();
