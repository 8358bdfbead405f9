// Address ranges, host lists, group access and the argument word of a line.
#pragma once

#include <cstdint>

#include "base/client_address.h"
#include "connection/replies.h"

struct Session;
struct AddressRange;

int address_in_range(uint32_t address, uint32_t low, uint32_t high);
// Whether a rule holds a client: an IPv4 rule only IPv4 clients (IPv4-mapped
// ones included) inside its box; an IPv6 rule the IPv6 clients under its
// prefix, and IPv4 clients only when it is ::/0 or written in the mapped
// form (::ffff:10.0.0.0/104).
bool rule_holds(const AddressRange& rule, const ClientAddress& client);
bool is_end_marker(const AddressRange& range);
int allowed_host_check(const ClientAddress& address);  // 0 passes
int reject_check(const ClientAddress& address);        // 0: rejected
int group_host_check(int group, const ClientAddress& address);
// Whether AUTHINFO has confirmed a user of the current user table.
bool has_confirmed_user(const Session* s);
int group_user_check(Session* s, int group);
bool group_readable(Session* s, int group);
// Whether the connection may post into group: by the group's posting rule
// (its hosts, or a confirmed user it names) when it has one, else by
// group_readable. A rule stands instead of the read rule, not beside it.
bool group_postable(Session* s, int group);
// The reply that refuses a group this connection may not read: 480 when a
// login could open the group and none is confirmed yet (so a newsreader
// offers to log in), else otherwise (the command's own 411, 412, ...). A
// confirmed user who lacks the group gets otherwise: logging in again would
// not help.
Reply group_refusal(Session* s, int group, Reply otherwise);
// Copies the first argument of line into word (line-sized); -1 if none.
int first_argument(char* word, const char* line);
