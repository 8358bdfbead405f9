// LIST and NEWGROUPS: the groups this client may read, one line each, in the
// order of the group lines in zovo.rc. LIST ACTIVE and LIST NEWSGROUPS take
// an optional group-name pattern. LIST HEADERS names what HDR can show.

#include "commands/newgroups_time.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "base/settings.h"
#include "commands/commands.h"
#include "commands/wildmat.h"
#include "connection/access.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "store/spool.h"

namespace {

// "name high low y". An empty group shows low - 1 as its high, whatever the
// stored high is, so a reader sees no article in it.
void print_group_line(Session* s, const GroupEntry& g) {
    int low = g.low.load();
    int high = g.count.load() == 0 ? low - 1 : g.high.load();
    print_output(s, "%s %010d %010d y\r\n", g.name, high, low);
}

// The second argument of the line (the pattern after LIST's keyword) into
// word; false when there is none.
bool second_argument(char* word, const char* line) {
    const char* p = line;
    for (int skip = 0; skip < 2; skip++) {
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r') p++;
        while (*p == ' ' || *p == '\t') p++;
    }
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r') n++;
    memcpy(word, p, n);
    word[n] = '\0';
    return n > 0;
}

// Is group i listed for this client: readable, and selected by the pattern
// when there is one.
bool listed(Session* s, int i, const char* pattern) {
    if (pattern != nullptr && !wildmat_match(group_table[i].name, pattern)) return false;
    return group_readable(s, i);
}

// LIST ACTIVE [pattern]: the group lines of plain LIST.
void list_active(Session* s, const char* pattern) {
    write_reply(s, REPLY_ACTIVE_FOLLOWS);
    for (int i = 0; i < group_count; ++i)
        if (listed(s, i, pattern)) print_group_line(s, group_table[i]);
    print_output(s, ".\r\n");
    flush_output(s);
}

// LIST NEWSGROUPS [pattern]: name and description of each listed group that
// has a description; the others are left out.
void list_newsgroups(Session* s, const char* pattern) {
    write_reply(s, REPLY_DESCRIPTIONS_FOLLOW);
    for (int i = 0; i < group_count; ++i) {
        const char* text = group_description(group_table[i].name);
        if (text != nullptr && listed(s, i, pattern))
            print_output(s, "%s\t%s\r\n", group_table[i].name, text);
    }
    print_output(s, ".\r\n");
    flush_output(s);
}

// LIST HEADERS [MSGID|RANGE]: what HDR and XHDR can show, the same for both
// forms. The lone ":" says that any header of an article's head can be asked
// for; the two metadata items are the overview's Bytes and Lines.
void list_headers(Session* s, const char* form) {
    if (form != nullptr && strcasecmp(form, "msgid") != 0 && strcasecmp(form, "range") != 0) {
        send_reply(s, REPLY_BAD_COMMAND);
        return;
    }
    send_reply(s, REPLY_HEADERS_LIST);
}

}  // namespace

// LIST, LIST ACTIVE, LIST NEWSGROUPS, LIST EXTENSIONS, LIST HEADERS and LIST
// OVERVIEW.FMT; every other form is refused with 501. Keywords are matched
// by their start without regard to case, except ACTIVE and HEADERS, which
// must be the whole word: ACTIVE.TIMES is another listing, in another format.
void cmd_list(Session* s) {
    char word[sizeof s->line];
    if (first_argument(word, s->line) != 0) {
        list_active(s, nullptr);
        return;
    }
    char pattern[sizeof s->line];
    bool has_pattern = second_argument(pattern, s->line);
    if (strcasecmp(word, "active") == 0) {
        list_active(s, has_pattern ? pattern : nullptr);
    } else if (strncasecmp(word, "newsgroups", 10) == 0) {
        list_newsgroups(s, has_pattern ? pattern : nullptr);
    } else if (strncasecmp(word, "extensions", 10) == 0) {
        send_reply(s, REPLY_EXTENSIONS);
    } else if (strcasecmp(word, "headers") == 0) {
        list_headers(s, has_pattern ? pattern : nullptr);
    } else if (strncasecmp(word, "overview.fmt", 12) == 0) {
        send_reply(s, REPLY_OVERVIEW_FORMAT);
    } else {
        send_reply(s, REPLY_BAD_COMMAND);
    }
}

// NEWGROUPS date time [GMT]: the readable groups whose directory was created
// (last changed, as of the scan) at or after the given time.
void cmd_newgroups(Session* s) {
    int64_t since;
    if (!newgroups_since(s->line, &since)) {
        send_reply(s, REPLY_WHAT);
        return;
    }
    write_reply(s, REPLY_NEW_GROUPS_FOLLOW);
    for (int i = 0; i < group_count; ++i)
        if (static_cast<int64_t>(group_table[i].created) >= since && group_readable(s, i))
            print_group_line(s, group_table[i]);
    print_output(s, ".\r\n");
    flush_output(s);
}
