// Matching group names against the patterns of LIST ACTIVE and LIST
// NEWSGROUPS.
#include "commands/wildmat.h"

#include <cctype>

namespace {

char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Does name match the one pattern [p, end)? Backtracks only to the last "*",
// so the cost stays proportional to the lengths' product at worst.
bool pattern_match(const char* name, const char* p, const char* end) {
    const char* star = nullptr;    // position after the last "*" seen
    const char* resume = nullptr;  // name position to retry from
    while (*name != '\0') {
        if (p < end && *p == '*') {
            star = ++p;
            resume = name;
        } else if (p < end && (*p == '?' || fold(*p) == fold(*name))) {
            p++;
            name++;
        } else if (star != nullptr) {
            p = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (p < end && *p == '*') p++;
    return p == end;
}

}  // namespace

bool wildmat_match(const char* name, const char* wildmat) {
    bool selected = false;
    const char* p = wildmat;
    for (;;) {
        const char* end = p;
        while (*end != '\0' && *end != ',') end++;
        bool negated = *p == '!';
        if (pattern_match(name, p + (negated ? 1 : 0), end)) selected = !negated;
        if (*end == '\0') return selected;
        p = end + 1;
    }
}
