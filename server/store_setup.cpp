// Building the store: settings, header-cache memory and the group table, at
// start and again at every restart.
#include "server/store_setup.h"

#include <mutex>

#include "base/settings.h"
#include "base/state.h"
#include "server/tls_setup.h"
#include "store/header_cache.h"
#include "store/spool.h"

static void allocate_and_scan_locked() {
    expect_store_lock_held();
    if (!cache_allocate()) fatal_error("no global-alloc memory");
    cache_reset();
    scan_groups_locked();
}

void load_store() {
    std::lock_guard guard(store_lock);
    settings_generation = 0;
    cache_fails = 0;
    cache_hits = 0;
    cache_pins = 0;
    read_settings();
    if (!setup_tls(true)) end_process(1);
    allocate_and_scan_locked();
}

// Runs while no command is in progress (the restart waited for that), under
// the lock so that a session or the expire thread that starts anyway finds
// the store either old or new, never half built.
void reload_store() {
    std::lock_guard guard(store_lock);
    cache_flush_removals();
    cache_pins = 0;
    cache_fails = 0;
    cache_hits = 0;
    free_store_memory();
    read_settings();
    setup_tls(false);
    allocate_and_scan_locked();
}

void free_store_memory() { cache_free(); }
