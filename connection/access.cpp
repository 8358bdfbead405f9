// Access control: address ranges, the host lists checked at accept time, the
// per-group checks by host and by user, and the argument word of a command
// line.
#include "connection/access.h"

#include <cstring>

#include "base/posting_rules.h"
#include "base/settings.h"
#include "base/trace.h"
#include "connection/session.h"
#include "store/spool.h"

namespace {

// The four octets of an address in network byte order, first octet first.
void octets_of(uint32_t address, unsigned char out[4]) { memcpy(out, &address, 4); }

// The address read as a number with the first octet least significant,
// whatever the host's byte order.
uint32_t stored_value(uint32_t address) {
    unsigned char o[4];
    octets_of(address, o);
    return (uint32_t)o[0] | (uint32_t)o[1] << 8 | (uint32_t)o[2] << 16 | (uint32_t)o[3] << 24;
}

// Scans a run of ranges until one holds the address (0) or an end marker is
// met (-1). The scan never leaves the table, even when a run lacks its marker.
int marker_scan(const AddressRange* run, int entries, const ClientAddress& address) {
    for (int i = 0; i < entries; ++i) {
        if (rule_holds(run[i], address)) return 0;
        if (is_end_marker(run[i])) return -1;
    }
    return -1;
}

}  // namespace

// Each octet is bounded separately, so 10.0.0.5-10.0.1.10 holds 10.0.1.7 but
// not 10.0.0.200.
int address_in_range(uint32_t address, uint32_t low, uint32_t high) {
    unsigned char a[4], lo[4], hi[4];
    octets_of(address, a);
    octets_of(low, lo);
    octets_of(high, hi);
    for (int k = 0; k < 4; ++k)
        if (a[k] < lo[k] || a[k] > hi[k]) return 0;
    return 1;
}

bool rule_holds(const AddressRange& rule, const ClientAddress& client) {
    if (!rule.ipv6) return client.is_v4() && address_in_range(client.v4(), rule.low, rule.high);
    // An IPv4 client is ::ffff:a.b.c.d to the rules written in that form
    // (prefixes of 96 bits or more inside ::ffff:0:0/96) and to ::/0, the
    // every-address rule. Other IPv6 rules hold IPv6 clients only, also
    // those that span the mapped block (::/64): written for IPv6 hosts, they
    // must not catch every IPv4 client by the way.
    if (client.is_v4() && rule.prefix_bits != 0) {
        NetAddress p;
        memcpy(p.bytes, rule.prefix, 16);
        if (rule.prefix_bits < 96 || !net_is_mapped_v4(p)) return false;
    }
    const NetAddress a = client.net();
    int whole = rule.prefix_bits / 8, rest = rule.prefix_bits % 8;
    if (memcmp(a.bytes, rule.prefix, static_cast<size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF00 >> rest);
    return (a.bytes[whole] & mask) == rule.prefix[whole];
}

bool is_end_marker(const AddressRange& range) {
    return !range.ipv6 && stored_value(range.high) < stored_value(range.low);
}

int allowed_host_check(const ClientAddress& address) {
    int result = marker_scan(allowed_hosts, MAX_ALLOWED_HOSTS + 1, address);
    trace_client(2, address, result == 0 ? "g-acl-pass\n" : "g-acl-fail\n");
    return result;
}

int reject_check(const ClientAddress& address) {
    int count = reject_count < MAX_REJECTS ? reject_count : MAX_REJECTS;
    for (int i = 0; i < count; ++i) {
        if (rule_holds(reject_list[i], address)) {
            trace_client(2, address, "reject-yes\n");
            return 0;
        }
    }
    trace_client(2, address, "reject-no\n");
    return -1;
}

int group_host_check(int group, const ClientAddress& address) {
    if (!valid_group(group)) return -1;
    const GroupEntry& entry = group_table[group];
    int start = entry.access_start;
    int result = -1;
    if (start >= 0 && start <= MAX_GROUP_ACCESS)
        result = marker_scan(group_access_list + start, MAX_GROUP_ACCESS + 1 - start, address);
    trace_client(2, address, result == 0 ? "acl-pass %s\n" : "acl-fail %s\n", entry.name);
    return result;
}

bool has_confirmed_user(const Session* s) {
    return s->auth_user >= 0 && s->auth_state >= 0 && s->auth_user < user_count;
}

int group_user_check(Session* s, int group) {
    if (!has_confirmed_user(s) || !valid_group(group)) return -1;
    const UserEntry& user = user_table[s->auth_user];
    bool holds = (user.group_bitmap[group / 8] >> (group % 8)) & 1;
    trace_client(2, s->client_addr, holds ? "auth-pass %s\n" : "auth-fail %s\n", group_table[group].name);
    return holds ? 0 : -1;
}

bool group_readable(Session* s, int group) {
    if (group_host_check(group, s->client_addr) == 0) return true;
    return group_user_check(s, group) == 0;
}

bool group_postable(Session* s, int group) {
    const PostingRule* rule = posting_rule(group);
    if (rule == nullptr) return group_readable(s, group);
    bool holds = false;
    for (int i = 0; i < rule->count && !holds; ++i) {
        int at = rule->first + i;
        holds = at >= 0 && at < MAX_POSTING_HOSTS && rule_holds(posting_hosts[at], s->client_addr);
    }
    if (!holds && has_confirmed_user(s)) holds = user_may_post(user_table[s->auth_user], group);
    trace_client(2, s->client_addr, holds ? "post-pass %s\n" : "post-fail %s\n", group_table[group].name);
    return holds;
}

Reply group_refusal(Session* s, int group, Reply otherwise) {
    if (group < 0 || group >= MAX_GROUPS || has_confirmed_user(s)) return otherwise;
    return (login_groups >> group) & 1 ? REPLY_AUTH_REQUIRED : otherwise;
}

// The line ends in CR LF; a NUL ends it too, so a line without its CR cannot
// lead the scan past its end.
int first_argument(char* word, const char* line) {
    const char* p = line;
    while (*p != ' ' && *p != '\t') {
        if (*p == '\r' || *p == '\0') return -1;
        ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\r' || *p == '\0') return -1;
    // "< <id>": a lone "<" before a message-id that brings its own.
    if (p[0] == '<' && p[1] == ' ' && p[2] == '<') p += 2;
    char* out = word;
    while (*p != ' ' && *p != '\r' && *p != '\0') *out++ = *p++;
    *out = '\0';
    return 0;
}
