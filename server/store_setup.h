// Building the store: settings, header-cache memory and the group table, at
// start and again at every restart.
#pragma once

// The first build, at start.
void load_store();
// The rebuild on restart, once no command runs.
void reload_store();
// Gives the header cache's memory back.
void free_store_memory();
