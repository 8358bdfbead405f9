// Group-name patterns of LIST ACTIVE and LIST NEWSGROUPS.
#include <gtest/gtest.h>

#include <string>

#include "commands/wildmat.h"

namespace {

TEST(Wildmat, rightmost_matching_pattern_decides) {
    struct Case {
        const char* name;
        const char* wildmat;
        bool selected;
    } cases[] = {
        {"local.misc", "local.misc", true},
        {"local.misc", "LOCAL.MISC", true},  // group names ignore letter case
        {"local.misc", "local.mis", false},
        {"local.misc", "local.misc.x", false},
        {"local.misc", "*", true},
        {"local.misc", "local.*", true},
        {"local.misc", "*.misc", true},
        {"local.misc", "l*c*s*c", true},
        {"local.misc", "local.m?sc", true},
        {"local.misc", "local.m?", false},
        {"local.misc", "?", false},
        {"local.misc", "", false},
        {"local.misc", "comp.*,local.*", true},
        {"local.misc", "local.*,!local.misc", false},
        {"local.misc", "!local.misc,local.*", true},  // the rightmost match wins
        {"local.misc", "!local.*", false},            // only a negation: nothing is selected
        {"local.misc", "*,!*.test", true},
        {"local.test", "*,!*.test", false},
        {"local.misc", "comp.*,,", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},  // backtracking stays bounded
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildmat_match(c.name, c.wildmat), c.selected) << c.name << " / " << c.wildmat;
}

}  // namespace
