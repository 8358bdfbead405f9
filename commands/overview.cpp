// XOVER (and OVER) and XHDR: one line per article of the selected group,
// built from the cached article heads alone.

#include "commands/overview_text.h"

#include "base/state.h"
#include "commands/commands.h"
#include "connection/access.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "store/header_cache.h"
#include "store/spool.h"

namespace {

void session_write(void* context, const char* bytes, size_t length) {
    append_output(static_cast<Session*>(context), bytes, length);
}

TextSink session_sink(Session* s) { return TextSink{session_write, s}; }

// Writes one line per existing article of range in the current group. Each
// entry is held (hold_entry) while its line is written, so a broken
// connection still gives the lock back. Only the part of the range inside the
// group's numbers is walked, and only its present articles are visited: a
// range ending at 2147483647, or a gap of any width, costs nothing.
// Returns false, with the reply refused, when an article could not be looked
// up for want of a free cache entry: a listing is never cut short silently.
template <typename WriteLine>
bool walk_range(Session* s, ArticleRange range, ReplyMark mark, WriteLine write_line) {
    GroupEntry& g = group_table[s->current_group];
    long long from, to;
    if (!clip_range(range, g.low.load(), g.high.load(), &from, &to)) return true;
    while (from <= to) {
        CacheEntry* entry = cache_get_next_present(s->current_group, static_cast<int>(from), 1);
        if (!entry) {
            if (cache_lacked_room()) {
                refuse_listing(s, mark);
                return false;
            }
            return true;
        }
        if (entry->number > to) {
            cache_release(entry);
            return true;
        }
        from = static_cast<long long>(entry->number) + 1;
        hold_entry(s, entry);
        write_line(entry);
        drop_entry(s);
    }
    return true;
}

}  // namespace

// XOVER [range]: without a range describes the current article and makes it
// current (0 and -1 resolve to the group's first and last); with one, lists
// every existing article in it and leaves the current article alone.
void cmd_xover(Session* s) {
    if (s->current_group == -1) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return;
    }
    TextSink out = session_sink(s);
    char word[sizeof s->line];
    if (first_argument(word, s->line) != 0) {
        CacheEntry* entry = cache_get(s->current_group, s->current_article);
        if (!entry) {
            send_reply(s, cache_lacked_room() ? REPLY_TRY_LATER : REPLY_NO_CURRENT);
            return;
        }
        hold_entry(s, entry);
        s->current_article = entry->number;
        print_output(s, "224 data follows\r\n");
        write_overview_line(out, entry->number, entry->header);
        print_output(s, ".\r\n");
        flush_output(s);
        drop_entry(s);
        return;
    }
    ArticleRange range;
    if (!parse_overview_range(s->line, &range)) {
        send_reply(s, REPLY_WHAT);
        return;
    }
    const ReplyMark mark = mark_reply(s);
    print_output(s, "224 data follows\r\n");
    if (!walk_range(s, range, mark,
                    [&](CacheEntry* entry) { write_overview_line(out, entry->number, entry->header); }))
        return;
    print_output(s, ".\r\n");
    flush_output(s);
}

// XHDR header first-last: the named header of every existing article in the
// range. A malformed request is refused before the group is looked at.
void cmd_xhdr(Session* s) {
    char name[sizeof s->line];
    ArticleRange range;
    if (!parse_xhdr_request(s->line, name, sizeof name, &range)) {
        send_reply(s, REPLY_WHAT);
        return;
    }
    if (s->current_group == -1) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return;
    }
    TextSink out = session_sink(s);
    int group_id = group_table[s->current_group].group_id;
    const ReplyMark mark = mark_reply(s);
    print_output(s, "221 from fields follow\r\n");
    if (!walk_range(s, range, mark, [&](CacheEntry* entry) {
            write_xhdr_line(out, name, entry->number, entry->header, group_id, host_name);
        }))
        return;
    print_output(s, ".\r\n");
    flush_output(s);
}
