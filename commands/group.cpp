// GROUP, LISTGROUP, NEXT and LAST: choosing a newsgroup and moving through
// it. They set current_group and current_article, which the reading and
// overview commands rely on; current_article 0 stands for the group's first
// existing article (the header cache resolves it).
#include "commands/commands.h"

#include "base/state.h"
#include "commands/reading_formats.h"
#include "connection/access.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "store/header_cache.h"
#include "store/spool.h"

// Makes the named group current, at its first article, when it exists and
// this client may read it. Returns the group, or -1 after the refusal was
// sent, the selection left alone: refused for an unknown group and for one
// this client may not read alike, except that a group a login could open
// asks for the login (480) while none is confirmed.
static int select_group(Session* s, const char* name, Reply refused) {
    int group = find_group(name);
    if (group < 0) {
        send_reply(s, refused);
        return -1;
    }
    if (!group_readable(s, group)) {
        send_reply(s, group_refusal(s, group, refused));
        return -1;
    }
    s->current_group = group;
    s->current_article = 0;
    return group;
}

// GROUP name: selects a readable group and replies with its numbers. An
// unknown and a refused group get the same 411, so a client cannot tell
// them apart (a group a login could open asks for it instead); a failure
// leaves the previous selection alone.
void cmd_group(Session* s) {
    char word[sizeof s->line];
    if (first_argument(word, s->line) < 0) {
        send_reply(s, REPLY_NEWSGROUP);
        return;
    }
    int group = select_group(s, word, REPLY_NO_SUCH_GROUP);
    if (group < 0) return;

    // The numbers are read without store_lock; a reply may lag one post or
    // expire behind, which clients tolerate.
    const GroupEntry& g = group_table[group];
    int count = g.count.load();
    if (count != 0)
        print_output(s, GROUP_SELECTED, count, g.low.load(), g.high.load(), g.name);
    else
        print_output(s, GROUP_EMPTY, g.name);
    flush_output(s);
}

// LISTGROUP [name]: the numbers of every existing article of the named (or
// selected) group. With a name it selects the group like GROUP; without one
// it changes nothing. Each entry is given back before its number is written,
// so a connection cut mid-listing never leaks one.
void cmd_listgroup(Session* s) {
    char word[sizeof s->line];
    int group;
    if (first_argument(word, s->line) < 0) {
        if (s->current_group < 0) {
            send_reply(s, REPLY_NOT_IN_GROUP);
            return;
        }
        group = s->current_group;
    } else {
        group = select_group(s, word, REPLY_NO_PERMISSION);
        if (group < 0) return;
    }

    const GroupEntry& g = group_table[group];
    int low = g.low.load();
    int high = g.high.load();
    const ReplyMark mark = mark_reply(s);
    write_reply(s, REPLY_NUMBERS_FOLLOW);
    // The walk steps from one present article to the next (missing, removed
    // and unfinished ones are skipped silently), so a gap in the numbers
    // costs nothing. 0 and -1 mean "first" and "last" to the cache, so it
    // starts at 1.
    int from = low < 1 ? 1 : low;
    while (from <= high) {
        int n;
        {
            HeldEntry entry = cache_get_next_present(group, from, 1);
            if (!entry) {
                if (cache_lacked_room()) {
                    refuse_listing(s, mark);
                    return;
                }
                break;
            }
            n = entry->number;  // the number is all it needs
        }
        if (n > high) break;
        print_output(s, "%-d\r\n", n);
        if (n == high) break;
        from = n + 1;
    }
    print_output(s, ".\r\n");
    flush_output(s);
}

// NEXT and LAST: move current_article to the next (previous) existing article
// and report it with the STAT status line; nothing changes when there is none.
static void step_article(Session* s, bool forward) {
    if (s->current_group < 0) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return;
    }
    int group = s->current_group;
    HeldEntry entry = forward ? cache_next(group, s->current_article) : cache_prev(group, s->current_article);
    if (!entry) {
        if (cache_lacked_room())
            send_reply(s, REPLY_TRY_LATER);
        else
            send_reply(s, forward ? REPLY_NO_NEXT : REPLY_NO_PREVIOUS);
        return;
    }
    int number = entry->number;
    entry.reset();
    s->current_article = number;
    char id[MESSAGE_ID_SIZE];
    print_output(s, STAT_STATUS, number, format_message_id(id, sizeof id, group, number));
    flush_output(s);
}

void cmd_next(Session* s) { step_article(s, true); }

void cmd_last(Session* s) { step_article(s, false); }
