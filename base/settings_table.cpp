// The table of numeric and flag settings, in the order the keys were
// introduced, and the texts the settings check and the README show of it.
#include "base/settings_table.h"

#include <climits>
#include <cstring>

namespace {

using K = SettingKind;
using S = ServerSettings;

constexpr int PRIORITY_LO = -2, PRIORITY_HI = 2;

}  // namespace

// Reading, the limits applied after the last line, the defaults, --check's
// listing and the README's values all come from these rows: a new numeric
// setting is one more row (and its field in ServerSettings).
static const SettingRow SETTING_ROWS[] = {
    // key, field, kind, lo, hi, initial, message, shown default
    {"io_priority:", &S::io_priority, K::RANGED, PRIORITY_LO, PRIORITY_HI, "0", "priority outside -2..2", nullptr},
    {"overlap_io:", &S::overlap_io, K::NUMBER, 0, 1, "0", nullptr, nullptr},
    {"show_cache:", &S::show_cache, K::NUMBER, 0, 1, "0", nullptr, nullptr},
    {"show_debug:", &S::show_debug, K::NUMBER, 0, 10, "0", nullptr, nullptr},
    // Room for the heads of a group of 12,000 articles read once (the first
    // list and the shared share) and 4,000 read again. The entries' memory
    // is used only as the cache fills (at most about 34 MB).
    {"cache_size:", nullptr, K::CACHE_SIZE, CACHE_MIN_SHARE, CACHE_MAX_SLOTS, "8000 4000 4000",
     "cache_size count", nullptr},
    {"in_buff_size:", &S::in_buff_size, K::CLAMPED, MIN_BUFF_SIZE, MAX_BUFF_SIZE, "1460", "in_buff_size",
     nullptr},
    {"out_buff_size:", &S::out_buff_size, K::CLAMPED, MIN_BUFF_SIZE, MAX_BUFF_SIZE, "2920", "out_buff_size",
     nullptr},
    // TCP_NODELAY and the system's own buffer sizes: every reply is sent
    // whole, so Nagle's algorithm only adds delayed-acknowledgement stalls,
    // and a fixed buffer size turns off the kernel's buffer autotuning.
    {"sock_nagle:", &S::sock_nagle, K::NUMBER, 0, 1, "0", nullptr, nullptr},
    {"sock_bloking:", &S::sock_bloking, K::NUMBER, 0, 1, "1", nullptr, nullptr},
    {"sock_sndbuf:", &S::sock_sndbuf, K::NUMBER, 0, INT_MAX, "0", nullptr, nullptr},
    {"sock_rcvbuf:", &S::sock_rcvbuf, K::NUMBER, 0, INT_MAX, "0", nullptr, nullptr},
    {"sock_select:", &S::sock_select, K::NUMBER, 0, 1, "1", nullptr, nullptr},
    {"sock_gethost:", &S::sock_gethost, K::NUMBER, 0, 1, "1", nullptr, nullptr},
    {"local_priority:", &S::local_priority, K::RANGED, PRIORITY_LO, PRIORITY_HI, "0", "priority outside -2..2",
     nullptr},
    {"background:", &S::background, K::NUMBER, 0, 1, "0", nullptr, nullptr},
    {"req_pass:", &S::req_pass, K::NUMBER, 0, 3, "0", nullptr, nullptr},
    {"rtimeout:", &S::rtimeout, K::RAISED, 180, INT_MAX, "1800", "rtimeout", nullptr},
    {"wtimeout:", &S::wtimeout, K::RAISED, 30, INT_MAX, "60", "wtimeout", nullptr},
    {"expire:", &S::expire, K::EXPIRE, 600, INT_MAX, "0", "expire", nullptr},
    {"port:", nullptr, K::PORT, 0, 65535, "119", "port", nullptr},
    {"host_limit:", &S::host_limit, K::RANGED, 0, INT_MAX, "0", "host_limit below 0", nullptr},
    {"tls_port:", &S::tls_port, K::RANGED, 0, 65535, "0", "tls_port outside 0..65535", nullptr},
    // -1: not given; after the last line it becomes 1 when a certificate and
    // its key are set, else 0.
    {"starttls:", &S::starttls, K::NUMBER, 0, 1, "-1", nullptr, "1 with a certificate, else 0"},
    {"tls_auth_only:", &S::tls_auth_only, K::NUMBER, 0, 1, "-1", nullptr, "1 with a certificate, else 0"},
    {"stop_timeout:", &S::stop_timeout, K::RANGED, 0, MAX_STOP_TIMEOUT, "10", "stop_timeout outside 0..3600",
     nullptr},
    // The limits of a server open to the Internet; 0 turns each off but the
    // handshake's, which always has one.
    {"max_article:", &S::max_article, K::RANGED, 0, 2000000000, "0", "max_article outside 0..2000000000",
     nullptr},
    {"max_connections:", &S::max_connections, K::RANGED, 0, 1000000, "0", "max_connections outside 0..1000000",
     nullptr},
    {"line_timeout:", &S::line_timeout, K::RANGED, 0, 3600, "0", "line_timeout outside 0..3600", nullptr},
    {"tls_handshake_timeout:", &S::tls_handshake_timeout, K::RANGED, 1, 3600, "30",
     "tls_handshake_timeout outside 1..3600", nullptr},
    {"post_rate:", &S::post_rate, K::RANGED, 0, 1000000, "0", "post_rate outside 0..1000000", nullptr},
    {"overview_memory:", &S::overview_memory, K::RANGED, 0, INT_MAX, "67108864",
     "overview_memory outside 0..2147483647", "67108864 (64 MiB)"},
};

std::span<const SettingRow> setting_rows() { return SETTING_ROWS; }

const SettingRow* find_setting_row(const char* key) {
    for (const SettingRow& row : setting_rows())
        if (strcmp(row.key, key) == 0) return &row;
    return nullptr;
}

std::string setting_default_text(const SettingRow& row) {
    return row.shown_default != nullptr ? row.shown_default : row.initial;
}

std::string setting_range_text(const SettingRow& row) {
    std::string span = std::to_string(row.lo) + ".." + std::to_string(row.hi);
    switch (row.kind) {
        case K::NUMBER:
            return span + ", not checked";
        case K::RANGED:
        case K::PORT:
            return span;
        case K::RAISED:
            return "at least " + std::to_string(row.lo);
        case K::CLAMPED:
            return span + ", moved into it";
        case K::EXPIRE:
            return "0 or less: none; else at least " + std::to_string(row.lo);
        case K::CACHE_SIZE:
            return "each at least " + std::to_string(row.lo) + ", at most " + std::to_string(row.hi) + " in all";
    }
    return span;
}

std::string setting_value_text(const SettingRow& row) {
    if (row.field != nullptr) return std::to_string((settings.*row.field).load());
    if (row.kind == K::PORT) return std::to_string(settings.port);
    const int* c = settings.cache_size;
    return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]);
}

std::string setting_markdown_row(const SettingRow& row) {
    return "| `" + std::string(row.key) + "` | " + setting_default_text(row) + " | " + setting_range_text(row) +
           " |";
}
