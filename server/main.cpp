// The server's entry point: start-up, then the accept loop, alternating with
// the rebuild of the store at each restart, until an exit is requested.
//
// Usage: zovo [settings-file] | --check [settings-file] | --settings-table |
//        --hash-password [NAME] | --version | --help
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <algorithm>

#include "base/settings.h"
#include "base/state.h"
#include "base/version.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/password.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "server/accept_loop.h"
#include "server/settings_check.h"
#include "server/store_setup.h"
#include "store/expire.h"

// The expire thread's own work needs little stack; the headroom is for the
// C library underneath it.
constexpr size_t EXPIRE_STACK_SIZE = 12288 + THREAD_STACK_HEADROOM;

// Console output goes to the file named by con2file (expanded now) from here
// on, or the process ends with status 1.
static void redirect_console() {
    char name[128];
    if (!expand_time_pattern(name, sizeof name, settings.con2file) || !redirect_stdout(name)) {
        fputs("con2fileファイルがopenできない\n", stderr);
        end_process(1);
    }
    char line[128];
    format_time_line(line, sizeof line, CONSOLE_START_LINE);
    fputs(line, stdout);
}

static const char VERSION_TEXT[] = "zovo " ZOVO_VERSION "\n";
static const char USAGE_TEXT[] =
    "Usage: zovo [settings-file]        run the server (foreground)\n"
    "       zovo --check [settings-file] read the settings, say what was understood;\n"
    "                                    exit 0 when no line was ignored, 1 otherwise\n"
    "       zovo --settings-table        the numeric settings' defaults and ranges\n"
    "       zovo --hash-password [NAME]  read a password (not echoed on a terminal, else\n"
    "                                    one line of standard input) and print its hash\n"
    "                                    for a pass: line, or NAME:hash for a users file\n"
    "       zovo --version | --help\n"
    "Without a settings file, zovo.rc is looked for in the current directory, then\n"
    "beside the program. SIGTERM or SIGINT stops the server, SIGHUP restarts it\n"
    "(settings and spool read again).\n";

// Takes the settings path; a path too long for the buffer counts as none
// rather than being cut into another path.
static void take_settings_path(const char* path) {
    settings_path[0] = '\0';
    if (path != nullptr && strlen(path) < sizeof settings_path) strcpy(settings_path, path);
}

// --hash-password [NAME]: a yescrypt hash of a password read from standard
// input, printed alone (for a pass: line) or as NAME:hash (a users file
// line). On a terminal the password is asked twice. Exit 1 when no usable
// password or name was given.
static int hash_password(const char* name) {
    if (name != nullptr) {
        size_t n = strlen(name);
        bool usable = n > 0 && n <= MAX_SECRET_LENGTH;
        for (size_t i = 0; i < n && usable; i++) {
            unsigned char c = static_cast<unsigned char>(name[i]);
            usable = c > 0x20 && c != 0x7F && c != ':';
        }
        if (!usable) {
            fputs("zovo: a user name is 1 to 255 bytes without white space, control bytes or ':'\n", stderr);
            return 1;
        }
    }
    std::string password;
    if (!read_secret_line("Password: ", &password, MAX_SECRET_LENGTH) || password.empty()) {
        fputs("zovo: no password read (it must be 1 to 255 bytes on one line)\n", stderr);
        return 1;
    }
    if (input_is_terminal()) {
        std::string again;
        bool same = read_secret_line("Again: ", &again, MAX_SECRET_LENGTH) && again == password;
        std::fill(again.begin(), again.end(), '\0');
        if (!same) {
            std::fill(password.begin(), password.end(), '\0');
            fputs("zovo: the two passwords differ\n", stderr);
            return 1;
        }
    }
    const std::string hash = make_password_hash(password.data(), password.size());
    std::fill(password.begin(), password.end(), '\0');
    if (hash.empty()) {
        fputs("zovo: the system's libcrypt made no yescrypt hash\n", stderr);
        return 1;
    }
    if (name != nullptr)
        printf("%s:%s\n", name, hash.c_str());
    else
        printf("%s\n", hash.c_str());
    return 0;
}

// The one-shot modes: --version, --help, --check, --settings-table and
// --hash-password. Returns the exit status,
// or -1 when argv asks for none of them (the server runs).
static int run_option(int argc, char** argv) {
    // Options come alone or with a path; any other word that begins with
    // "--" is a mistyped option, not a settings file.
    if (argc < 2 || strncmp(argv[1], "--", 2) != 0) return -1;
    if (strcmp(argv[1], "--version") == 0 && argc == 2) {
        fputs(VERSION_TEXT, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--help") == 0 && argc == 2) {
        fputs(USAGE_TEXT, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--settings-table") == 0 && argc == 2) {
        print_settings_table();
        return 0;
    }
    if (strcmp(argv[1], "--check") == 0 && argc <= 3) {
        take_settings_path(argc == 3 ? argv[2] : nullptr);
        program_path(module_path, sizeof module_path);
        if (!net_host_name(host_name, 40)) strcpy(host_name, "quor");
        console_line_buffered();
        return check_settings();
    }
    if (strcmp(argv[1], "--hash-password") == 0 && argc <= 3) return hash_password(argc == 3 ? argv[2] : nullptr);
    fputs(USAGE_TEXT, stderr);
    return 2;
}

// What the process sets up before the store is read: the console, the
// settings path, signals, the restart semaphore, the network and the host
// name.
static void start_process(int argc, char** argv) {
    console_enabled = 1;
    console_line_buffered();
    report_message("Quor Zovo ver 1.00 NNTP news server");

    // Exactly one argument names the settings file; any other count is
    // ignored.
    take_settings_path(argc == 2 ? argv[1] : nullptr);

    program_path(module_path, sizeof module_path);
    tzset();
    // Before any other thread starts, so that every thread inherits the
    // signals blocked and only the accept loop's wait takes them.
    install_signal_handlers();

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
}

// Where the console goes once the settings are read: detached in the
// background, into con2file, and the start line into the log file.
static void place_console() {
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
}

// Serves until a stop: the expire thread, then the accept loop, with the
// store rebuilt after each restart.
static void serve() {
    if (!start_thread(expire_thread, nullptr, EXPIRE_STACK_SIZE))
        report_message("can not start expire thread");

    while (accept_loop() == 0) {
        reload_store();
        char line[128];
        format_time_line(line, sizeof line, RESTART_LINE);
        if (settings.show_debug) fputs(line, stdout);
        if (settings.logfile[0] != '\0') append_log_text(line);
        restart_requested = 0;
    }
}

int main(int argc, char** argv) {
    int status = run_option(argc, argv);
    if (status >= 0) return status;

    start_process(argc, argv);
    load_store();
    place_console();
    serve();

    // Sessions and the expire thread may still run: the process ends around
    // them rather than tearing the store down under them.
    end_process(0);
}
