// Console detach and standard output set-up.
#pragma once

// Standard output line-buffered, so trace lines appear as they happen also
// when it is a pipe or a file.
void console_line_buffered();

// Stops console output: standard input, output and error go to /dev/null and
// the process leaves its controlling terminal.
void detach_console();

// Reopens standard output onto file name (appending) and makes it unbuffered.
// Returns false when the file cannot be opened.
bool redirect_stdout(const char* name);
