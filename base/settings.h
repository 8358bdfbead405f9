// ServerSettings and the tables read from zovo.rc: users, host lists, daily
// expire times. Rebuilt from the file at start and at every restart.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/users.h"
#include "platform/net.h"

constexpr int MAX_ALLOWED_HOSTS = 512;
constexpr int MAX_REJECTS = 256;
constexpr int MAX_GROUP_ACCESS = 256;
constexpr int MAX_EXPIRE_TIMES = 24;
constexpr int MAX_LISTEN_ADDRESSES = 16;
constexpr int MAX_DESCRIPTIONS = 32;  // one per group at most
constexpr int MAX_DESCRIPTION_TEXT = 255;

// Bounds that keep a connection's buffers usable (0 or tiny buffers would
// loop or overrun; huge ones would blow the thread stack).
constexpr int MIN_BUFF_SIZE = 512;
constexpr int MAX_BUFF_SIZE = 1024 * 1024;

// stop_timeout: the most seconds a stop or restart may wait for running
// commands before it cuts their connections.
constexpr int MAX_STOP_TIMEOUT = 3600;

// Sessions read the settings while the main thread may be re-reading the file
// for a restart (a session waiting for input is not waited for), and a session
// may switch the socket modes at run time: every number a session reads is an
// atomic word.
using Setting = std::atomic<int>;

struct ServerSettings {
    char root[516];         // spool root, no trailing "/"
    char logfile[513];      // strftime pattern of the connection log; "" none
    char con2file[513];     // strftime pattern of the console file; "" none
    Setting io_priority;    // -2..2, thread priority during bulk transfers
    Setting overlap_io;     // read article files asynchronously
    Setting show_cache;     // greeting carries cache statistics
    Setting show_debug;     // trace level
    int cache_size[3];      // first, second and shared reserve of the header cache
    Setting in_buff_size;   // receive buffer per connection
    Setting out_buff_size;  // send buffer per connection
    Setting sock_nagle;     // 0: TCP_NODELAY; may be switched to 1 at run time
    Setting sock_bloking;   // 0: non-blocking sockets; may be switched to 1 at run time
    Setting sock_sndbuf;
    Setting sock_rcvbuf;
    Setting sock_select;     // wait for readiness before each receive and send
    Setting sock_gethost;    // reverse lookups for trace and log lines
    Setting local_priority;  // priority of connections from 127.0.0.1
    Setting background;      // detach from the console at start
    Setting req_pass;        // bit 1: prompt the first command; bit 2: strict passwords
    Setting rtimeout;        // receive time-out, seconds
    Setting wtimeout;        // send time-out, seconds
    Setting expire;          // periodic expire interval, seconds; <= 0 none
    uint16_t port;
    Setting host_limit;     // live connections one address may hold; 0 no limit
    char tls_cert[513];     // PEM certificate with its chain; "" no TLS
    char tls_key[513];      // PEM private key of tls_cert; "" no TLS
    Setting tls_port;       // second port whose connections start with TLS; 0 none
    Setting starttls;       // offer STARTTLS on the plain port
    Setting tls_auth_only;  // AUTHINFO only under TLS (or from this machine)
    Setting stop_timeout;   // seconds a stop or restart waits for running commands before cutting them
    // Limits for a server open to the Internet; 0 turns each off.
    Setting max_article;            // bytes of stored text a post may have; 0 no limit
    Setting max_connections;        // live connections in all; 0 no limit
    Setting line_timeout;           // seconds a line may take from its first byte; 0 only rtimeout
    Setting tls_handshake_timeout;  // seconds a TLS handshake may take
    Setting post_rate;              // posts per minute per address and per user; 0 no limit
    Setting overview_memory;        // bytes the kept overview lines of all groups may take
    char users_file[513];           // file of "name:hash" lines; "" none (as written: a relative
                                    // path is taken from the settings file's directory)
    // "listen:" addresses, on the plain port and the TLS port alike (IPv4
    // ones IPv4-mapped). -1: no listen: line, so both families on every
    // address; 0: listen: lines named no usable address, so the start fails.
    int listen_count;
    NetAddress listen_addresses[MAX_LISTEN_ADDRESSES];
};

// Whether the settings name a certificate and its key (TLS can be offered).
bool tls_configured();

// One host rule. An IPv4 rule (ipv6 false) is an octet-wise box of IPv4
// addresses, both words in network byte order; it holds IPv4 clients only.
// An IPv6 rule holds the IPv6 clients whose address begins with the first
// prefix_bits bits of prefix, and IPv4 clients (as ::ffff:a.b.c.d) when it
// is ::/0 or lies in ::ffff:0:0/96 (connection/access.h); its words are
// 0.0.0.0 and 255.255.255.255, so that no IPv6 rule reads as an end marker.
// A zeroed entry is the IPv4 rule 0.0.0.0. The record has no padding:
// tables of it compare byte for byte.
struct AddressRange {
    AddressRange() = default;
    // The IPv4 box low..high, or with ipv6_rule the IPv6 prefix ::/0.
    constexpr AddressRange(uint32_t low_word, uint32_t high_word, bool ipv6_rule = false)
        : low(low_word), high(high_word), ipv6(ipv6_rule), prefix_bits(0), unused{}, prefix{} {}

    uint32_t low;
    uint32_t high;
    bool ipv6;
    unsigned char prefix_bits;  // IPv6 rule: 0..128
    unsigned char unused[2];
    unsigned char prefix[16];  // IPv6 rule: the prefix, the bits past prefix_bits zero
};
// Whether two rules are the same rule.
bool same_rule(const AddressRange& a, const AddressRange& b);

struct ExpireTime {
    int done;
    int hour;
    int minute;
};

// Most groups the settings may define (a user's group bitmap holds 32).
constexpr int MAX_GROUPS = 32;

// The table that group lines fill: the store's table of groups. The reader
// reaches it only through these functions, which the store hands over with
// set_group_table when the program starts (store/spool.cpp), so the settings
// need nothing of the store.
struct GroupTableAccess {
    void (*clear)();                // empties the table: each read starts afresh
    int (*count)();                 // groups taken so far
    int (*find)(const char* name);  // the named group's index, or -1
    bool (*id_taken)(int id);       // whether a group has this id already
    int32_t (*access_start)(int group);
    // Appends a group: its name (cut to 32 characters), id, expire age in
    // seconds and where its run in group_access_list starts.
    void (*add)(const char* name, int id, int32_t expire_age, int32_t access_start);
};
void set_group_table(const GroupTableAccess* table);

// Most entries the header cache can have: its links are 16-bit.
constexpr int CACHE_MAX_SLOTS = 32767;
// Fewest entries of each of the cache's three shares.
constexpr int CACHE_MIN_SHARE = 10;
// Fits cache_size counts to what the cache can have: each at least
// CACHE_MIN_SHARE, and at most CACHE_MAX_SLOTS in all, larger counts scaled
// down in proportion (the largest share gives up what rounding leaves over).
void fit_cache_size(int counts[3]);

extern ServerSettings settings;
// user_table, user_count and find_user: base/users.h.
// Bit g set: some user's rights hold group g, so AUTHINFO could open it.
extern uint32_t login_groups;
extern AddressRange allowed_hosts[MAX_ALLOWED_HOSTS + 1];  // + room for the end marker
extern int allowed_host_count;                             // entries, the closing end marker included
extern AddressRange reject_list[MAX_REJECTS];
extern int reject_count;
extern AddressRange group_access_list[MAX_GROUP_ACCESS + 1];
extern int group_access_count;  // entries in use (at most MAX_GROUP_ACCESS), markers included
extern ExpireTime expire_times[MAX_EXPIRE_TIMES];
extern int expire_time_count;

// "description: group text" lines, for LIST NEWSGROUPS. Kept by group name,
// so a description may come before or after its group's line.
struct GroupDescription {
    char group[33];
    char text[MAX_DESCRIPTION_TEXT + 1];
};
extern GroupDescription group_descriptions[MAX_DESCRIPTIONS];
extern int group_description_count;

// The description of the group called name (any letter case), or null.
const char* group_description(const char* name);

// What the last read did not take as written: lines and host tokens it
// ignored, and values it cut or moved into their limits. Each was reported
// on the console as it was met.
extern int settings_ignored;
extern int settings_mended;
// Whether the last read named a users file that could not be read.
extern bool users_file_unreadable;

// The every-address rule, which admits every client of either family: the
// IPv6 prefix ::/0 (its IPv4 words as the every-address box).
constexpr AddressRange EVERY_ADDRESS = {0x00000000u, 0xFFFFFFFFu, true};
constexpr AddressRange END_MARKER = {0xFFFFFFFFu, 0x00000000u};

// Finds zovo.rc (settings_path, then the current directory, then the program's
// directory), reads it and rebuilds everything above and the group table's
// configured fields; raises settings_generation. Ends the process through
// fatal_error when no file is found or no group is defined.
void read_settings();

// Opens zovo.rc as read_settings looks for it (the path named on the command
// line, then the current directory, then the program's directory), sets root
// to the directory it is in and copies its path into found. Null when there
// is none.
FILE* open_settings_file(char* found, size_t size);

// The largest settings file read, far above any real one: a longer file (or
// a device that never ends, such as /dev/zero) is refused as a whole, never
// read in part.
constexpr size_t SETTINGS_FILE_LIMIT = 1024 * 1024;
// Reads the whole of an opened settings file into text; false when it is
// longer than SETTINGS_FILE_LIMIT or a read fails.
bool read_settings_file(FILE* f, std::string* text);

// Reads settings from one text of length bytes. Used by read_settings and by
// the tests; fills the tables exactly as read_settings does and returns the
// number of groups taken (the caller decides what 0 means). A line holding
// a NUL or another control byte (any but TAB, CR, LF and ESC) is ignored and
// reported. The form without a length reads up to the first NUL.
int parse_settings_text(const char* text, size_t length);
int parse_settings_text(const char* text);

// Host pattern parsing: an IPv4 address, an octet pattern (192.168.1.*,
// 10.[0-3].*.*), an IPv4 prefix (10.0.0.0/8), an IPv6 address or prefix
// (2001:db8::1, 2001:db8::/48; the bits past the prefix length are ignored)
// or a host name resolved now (to its IPv4 address). Returns false when the
// token fails; then *problem, when given, is set to what is wrong with an
// IPv4 or IPv6 prefix or an IPv6 address, or to null for the other forms.
bool parse_host_pattern(const char* token, AddressRange* range, const char** problem = nullptr);
bool parse_octet_pattern(const char* part, int* low, int* high);
