// The server's entry point: start-up, then the accept loop, alternating with
// the rebuild of the store at each restart, until an exit is requested.
//
// Usage: zovo [settings-file]
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "server/accept_loop.h"
#include "server/settings.h"
#include "server/state.h"
#include "store/expire.h"

// The expire thread's own work needs little stack; the headroom is for the
// C library underneath it.
constexpr size_t EXPIRE_STACK_SIZE = 12288 + THREAD_STACK_HEADROOM;

// Console output goes to the file named by con2file (expanded now) from here
// on, or the process ends with status 1.
static void redirect_console()
{
    char name[128];
    if (!expand_time_pattern(name, sizeof name, settings.con2file) || !redirect_stdout(name)) {
        fputs("con2fileファイルがopenできない\n", stderr);
        end_process(1);
    }
    char line[128];
    format_time_line(line, sizeof line, CONSOLE_START_LINE);
    fputs(line, stdout);
}

int main(int argc, char** argv)
{
    console_enabled = 1;
    console_line_buffered();
    report_message("Quor Zovo ver 1.00 NNTP news server");

    // Exactly one argument names the settings file; any other count is
    // ignored. A path too long for the buffer counts as none rather than
    // being cut into another path.
    settings_path[0] = '\0';
    if (argc == 2 && strlen(argv[1]) < sizeof settings_path) strcpy(settings_path, argv[1]);

    program_path(module_path, sizeof module_path);
    tzset();

    busy_count = 0;
    restart_semaphore = new Semaphore;
    if (!restart_semaphore->valid()) {
        report_message("can not create semaphore");
        delete restart_semaphore;
        restart_semaphore = nullptr;
    }

    net_startup();
    // A full file-size allowance makes the write of an article fail (and the
    // post answer 441) instead of ending the server.
    ignore_file_size_signal();
    if (!net_host_name(host_name, 40)) strcpy(host_name, "quor");

    load_store();

    if (settings.background) {
        report_message("バックグランド動作に入ります。");
        detach_console();
        console_enabled = 0;
    }
    if (settings.con2file[0] != '\0') redirect_console();
    if (settings.logfile[0] != '\0') {
        char line[128];
        format_time_line(line, sizeof line, LOG_START_LINE);
        append_log_text(line);
    }

    if (!start_thread(expire_thread, nullptr, EXPIRE_STACK_SIZE)) report_message("can not start expire thread");

    while (accept_loop() == 0) {
        reload_store();
        char line[128];
        format_time_line(line, sizeof line, RESTART_LINE);
        if (settings.show_debug) fputs(line, stdout);
        if (settings.logfile[0] != '\0') append_log_text(line);
        restart_requested = 0;
    }

    // Sessions and the expire thread may still run: the process ends around
    // them rather than tearing the store down under them.
    end_process(0);
}
