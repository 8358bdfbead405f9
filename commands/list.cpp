// LIST and NEWGROUPS: the groups this client may read, one line each, in the
// order of the group lines in zovo.rc.

#include "commands/list.h"

#include <strings.h>

#include <cstdint>

#include "commands/commands.h"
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

}  // namespace

// LIST, LIST EXTENSIONS and LIST OVERVIEW.FMT; LIST NEWSGROUPS is refused
// with 503 and every other form with 501. Arguments are matched by their
// start without regard to case.
void cmd_list(Session* s) {
    char word[sizeof s->line];
    if (first_argument(word, s->line) != 0) {
        print_output(s, "215 Newsgroups in form \"group high low flags\".\r\n");
        for (int i = 0; i < group_count; ++i)
            if (group_readable(s, i))
                print_group_line(s, group_table[i]);
        print_output(s, ".\r\n");
        flush_output(s);
        return;
    }
    if (strncasecmp(word, "newsgroups", 10) == 0) {
        send_reply(s, REPLY_PROGRAM_ERROR);
    } else if (strncasecmp(word, "extensions", 10) == 0) {
        print_output(s, "202 Extensions supported:\r\nOVER\r\nLISTGROUP\r\n.\r\n");
        flush_output(s);
    } else if (strncasecmp(word, "overview.fmt", 12) == 0) {
        print_output(s,
                     "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate\r\n"
                     "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n");
        flush_output(s);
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
    print_output(s, "231 list of new newsgroups follows\r\n");
    for (int i = 0; i < group_count; ++i)
        if (static_cast<int64_t>(group_table[i].created) >= since && group_readable(s, i))
            print_group_line(s, group_table[i]);
    print_output(s, ".\r\n");
    flush_output(s);
}
