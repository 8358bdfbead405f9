// Posting rules: who may post into a group when that differs from who may
// read it (an announcement group that everyone reads and a few post to).
// A "posters:" line in zovo.rc makes a group's rule: its hosts are kept here,
// its users carry the group in UserEntry::post_bitmap. A group without a
// rule is posted to by whoever may read it.
#pragma once

#include "base/settings.h"

constexpr int MAX_POSTING_HOSTS = 256;

// One group's rule: its host rules are posting_hosts[first, first + count).
// A rule may hold no host at all (only users, or nobody: a read-only group).
struct PostingRule {
    bool present;  // the group has a posters: line
    int first;
    int count;
};

// Indexed by group; rebuilt by every settings read, like the other tables.
extern PostingRule posting_rules[MAX_GROUPS];
extern AddressRange posting_hosts[MAX_POSTING_HOSTS];
extern int posting_host_count;

// Empties the rules: every group back to "who may read may post".
void clear_posting_rules();
// The rule of group, or null when it has none (or group is out of range).
const PostingRule* posting_rule(int group);
// Whether user (a user_table entry) is named in group's rule.
bool user_may_post(const UserEntry& user, int group);
