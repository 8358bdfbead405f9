// zovo --check: reads the settings as the server would and says what it
// understood, without opening the port or touching the spool.
#pragma once

// Reads zovo.rc (found as the server finds it), prints each line it ignored
// or mended as it goes, then the groups, ages and access rules it took.
// Returns the process exit status: 0 when nothing was ignored, 1 otherwise
// (also when no file or no group was found).
int check_settings();

// Prints the first cells of the README's table of settings, one line per
// numeric or flag setting: "| `key:` | default | range |".
void print_settings_table();
