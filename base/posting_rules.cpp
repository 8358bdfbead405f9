// The table of posting rules that "posters:" lines fill.
#include "base/posting_rules.h"

#include <cstring>

PostingRule posting_rules[MAX_GROUPS];
AddressRange posting_hosts[MAX_POSTING_HOSTS];
int posting_host_count;

void clear_posting_rules() {
    // Zeroing clears present in every rule, so posting_rule returns null for every group until a
    // posters: line sets it.
    memset(posting_rules, 0, sizeof posting_rules);
    memset(posting_hosts, 0, sizeof posting_hosts);
    posting_host_count = 0;
}

const PostingRule* posting_rule(int group) {
    if (group < 0 || group >= MAX_GROUPS || !posting_rules[group].present) return nullptr;
    return &posting_rules[group];
}

bool user_may_post(const UserEntry& user, int group) {
    if (group < 0 || group >= MAX_GROUPS) return false;
    // Group g is bit g % 8 of byte g / 8: group 10 is bit 2 of byte 1.
    return (user.post_bitmap[group / 8] >> (group % 8)) & 1;
}
