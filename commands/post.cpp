// POST: receives an article, completes its header with the server's own
// Message-ID (and a Date line when the client sent none), stores it as the
// next article of its group, and carries the control messages: cancels, and
// the exit, expire and restart requests posted to the group "control".

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/post_rate.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "commands/commands.h"
#include "commands/post_assembly.h"
#include "commands/post_text.h"
#include "connection/access.h"
#include "connection/input.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "store/article_file.h"
#include "store/article_io.h"
#include "store/header_cache.h"
#include "store/spool.h"

namespace {

constexpr int LINE_BUFFER = 1028;
constexpr int MSGID_OFFSET = 12;  // length of "Message-ID: "
// The body a post may have when max_article sets no limit: with the header
// part (at most the text area) the text still fits the 32-bit counts of the
// file's head.
constexpr int64_t MAX_BODY_BYTES = INT32_MAX - TEXT_AREA_SIZE;
// What the reader has taken of an over-long line when it gives it up.
constexpr int OVERLONG_PART = MAX_LINE_TEXT + 1;

// The server's own machine: 127.0.0.1, or ::1 over IPv6.
bool from_loopback(const Session* s) { return s->client_addr.is_loopback(); }

// Counts received text against max_article: bytes as stored, every line
// with its CR LF (a doubled dot as sent), the "." line not counted. With
// max_article 0 the bound is ceiling.
class TextLimit {
public:
    explicit TextLimit(int64_t ceiling) {
        const int64_t limit = settings.max_article;
        limit_ = limit > 0 && limit < ceiling ? limit : ceiling;
    }
    // Counts n more bytes; false once they take the text past the limit.
    bool take(int64_t n) {
        used_ += n;
        return used_ <= limit_;
    }

private:
    int64_t limit_;
    int64_t used_ = 0;
};

// Refuses a post whose text passed max_article: the reply, then the
// connection is closed rather than the rest of the text read.
[[noreturn]] void refuse_too_long(Session* s) {
    trace_client(1, s->client_addr, "post-too-long\n");
    send_reply(s, REPLY_POST_ERROR);
    disconnect(s);
}

// Reads and discards posted text up to and including its "." line. mid_line:
// the last read stopped inside an over-long line, whose rest comes first and
// is not a line of its own. A text that goes on past max_article bytes is
// not read to its end: the post is refused and the connection closed.
void drain_text(Session* s, char* line, bool mid_line) {
    TextLimit limit(INT64_MAX);
    for (;;) {
        int n = read_line(line, s);
        if (n < 0) {
            mid_line = true;
            if (!limit.take(OVERLONG_PART)) refuse_too_long(s);
            continue;
        }
        if (!mid_line && is_end_line(line, n)) return;
        mid_line = false;
        if (!limit.take(n)) refuse_too_long(s);
    }
}

// Refuses the post once the client's text is consumed, so the next command
// is read from where the article ended.
void refuse(Session* s, char* line, bool text_consumed) {
    if (!text_consumed) drain_text(s, line, false);
    send_reply(s, REPLY_POST_ERROR);
}

// Reads the next line of posted text into line: its length, or -1 when the
// line was over-long, and then the rest of the text has been read and the
// post refused.
int read_post_line(Session* s, char* line) {
    int n = read_line(line, s);
    if (n < 0) {
        drain_text(s, line, true);
        send_reply(s, REPLY_POST_ERROR);
    }
    return n;
}

// Whether post_rate lets this post through, counting it for the client's
// address and, once a user is confirmed, for that user. Posts from the
// server's own machine (local feeders and gateways) are not limited.
bool post_rate_allows(Session* s) {
    const int rate = settings.post_rate;
    if (rate <= 0 || from_loopback(s)) return true;
    const char* user = has_confirmed_user(s) ? user_table[s->auth_user].name : nullptr;
    if (post_rate_take(s->client_addr, user, rate)) return true;
    trace_client(1, s->client_addr, "post-rate\n");
    return false;
}

// Length of the line "Message-ID: <id>\r\n" of group's article number 0; every
// number of a group gives the same length.
int message_id_line_length(int group) {
    char id[MESSAGE_ID_SIZE];
    format_message_id(id, sizeof id, group, 0);
    return MSGID_OFFSET + static_cast<int>(strlen(id)) + 2;
}

// The group the Newsgroups value names: its first word, up to white space
// (commas do not separate groups). -1 when there is none.
int newsgroups_group(const PostText& post) {
    if (post.newsgroups_offset < 0) return -1;
    char name[LINE_BUFFER];
    const char* value = post.text + post.newsgroups_offset;
    int n = 0;
    while (n < LINE_BUFFER - 1 && post.newsgroups_offset + n < post.length && value[n] != ' ' &&
           value[n] != '\t' && value[n] != '\r') {
        name[n] = value[n];
        ++n;
    }
    name[n] = '\0';
    return find_group(name);
}

// A poster may command the server through the control group only from the
// server's own machine or as a confirmed user with rights to that group.
bool poster_trusted(Session* s, int group) {
    if (from_loopback(s)) return true;
    return s->auth_state == 1 && group_user_check(s, group) == 0;
}

// The group a cancel's Message-ID names, whatever its numbers; -1 when none.
// A cancel acts only on an article this connection could read (the rule of
// ARTICLE by Message-ID), so this is checked before anything else.
int cancel_group(const char* value, char* id, size_t size) {
    cancel_target(value, id, size);
    int group = -1, number = 0;
    message_id_group(id, &group, &number);
    return group;
}

// The cancel in a control-group Subject: nothing happens for an article the
// poster could not read.
void cancel_article(Session* s, const char* value) {
    char id[LINE_BUFFER];
    int group = cancel_group(value, id, sizeof id);
    if (group < 0 || !group_readable(s, group)) return;
    int number = 0;
    parse_message_id(id, &group, &number);
    if (group >= 0) remove_article(group, number);
}

// A control message: only "cancel" is known. It is never stored. From the
// server's own machine it removes the named article outright; from anywhere
// else the canceller's From must equal the article's From. Either way the
// article must lie in a group this connection may read: otherwise the answer
// is 441 before the article or its From is looked at, so the reply tells
// nothing about either.
void control_header(Session* s, const PostText& post) {
    const char* value = post.text + post.control_offset;
    if (!value_starts_with(value, "cancel")) {
        send_reply(s, REPLY_POST_ERROR);
        return;
    }
    char id[LINE_BUFFER];
    int group = cancel_group(value, id, sizeof id);
    if (group >= 0 && !group_readable(s, group)) {
        send_reply(s, REPLY_POST_ERROR);
        return;
    }
    int number = 0;
    parse_message_id(id, &group, &number);
    if (from_loopback(s)) {
        if (group >= 0) remove_article(group, number);
        send_reply(s, REPLY_POSTED);
        return;
    }
    bool allowed = false;
    if (group >= 0 && post.from_offset >= 0) {
        if (HeldEntry entry = cache_get(group, number)) {
            int from = entry->header.from_offset;
            if (from >= 0 && from < TEXT_AREA_SIZE)
                allowed = from_values_equal(entry->header.text + from, TEXT_AREA_SIZE - from,
                                            post.text + post.from_offset);
        }
    }
    if (!allowed) {
        send_reply(s, REPLY_POST_ERROR);
        return;
    }
    remove_article(group, number);
    send_reply(s, REPLY_POSTED);
}

// Acts on a Subject posted to the control group. Only sets the request
// flags; the accept loop and the sessions carry them out.
void control_group_command(Session* s, const char* subject) {
    switch (control_subject_command(subject)) {
    case CONTROL_EXIT: exit_requested = 1; break;
    case CONTROL_EXPIRE: expire_requested = 1; break;
    case CONTROL_RESTART:
        // restart_pending first: a session that sees restart_requested may
        // decrement it at once.
        if (restart_requested == 0) {
            restart_pending = 1;
            restart_requested = 1;
        }
        break;
    case CONTROL_CANCEL: cancel_article(s, subject); break;
    case CONTROL_NONE: break;
    }
}

// How the text of a post ended.
enum class TextEnd {
    complete,  // its "." line came
    lost,      // the connection failed or timed out
    too_long,  // it passed max_article; the rest is not read
};

// Reads the rest of a long text up to its end line and appends it to file,
// counting its lines and bytes, and the body's in limit. A failed write or
// an over-long line sets *written false, but the text is still read to its
// end, so the client gets its answer after the whole article.
TextEnd receive_rest(Session* s, ArticleWriter& file, char* line, TextLimit& limit, bool* written,
                     int64_t* bytes, int64_t* lines) {
    bool mid_line = false;  // the last read stopped inside an over-long line
    for (;;) {
        int n = read_text_line(line, s);
        if (n == LINE_LOST) return TextEnd::lost;
        if (n == LINE_TOO_LONG) {
            // Nothing of the article is kept, but its text is read to the
            // end: the client gets its 441 after the text, as for an
            // over-long line early in the article.
            *written = false;
            mid_line = true;
            if (!limit.take(OVERLONG_PART)) return TextEnd::too_long;
            continue;
        }
        bool line_start = !mid_line;
        mid_line = false;
        if (line_start && is_end_line(line, n)) return TextEnd::complete;
        if (!limit.take(n)) return TextEnd::too_long;
        *written = *written && file.append(line, n);
        ++*lines;
        *bytes += n;
    }
}

// How storing an allocated article ended.
enum class StoreEnd { stored, open_failed, write_failed, lost, too_long };

// Writes the article's file: head and first text, then the rest of a long
// body as it arrives, then the head again with the final counts, and flushes
// it to the disk. The file is closed when this returns; *bytes and *lines
// are the text's totals.
StoreEnd write_article(Session* s, int group, int number, ArticleFileHeader& head, const PostText& post,
                       const FirstPart& first, char* line, TextLimit& limit, int64_t* bytes, int64_t* lines) {
    ArticleWriter file;
    if (!file.open(group, number)) return StoreEnd::open_failed;
    bool written = file.write_start(head, post.text, post.length);
    *bytes = post.length;
    *lines = first.lines;
    if (first.text_end < 0) {
        written = written && file.append(line, first.held);
        ++*lines;
        *bytes += first.held;
        TextEnd end;
        {
            IoPriority priority(s);
            end = receive_rest(s, file, line, limit, &written, bytes, lines);
        }
        if (end == TextEnd::lost) return StoreEnd::lost;
        if (end == TextEnd::too_long) return StoreEnd::too_long;
        if (written) {
            post_record_totals(&head, *lines, *bytes);
            written = file.rewrite_head(head);
        }
    }
    if (!written || !file.finish()) return StoreEnd::write_failed;
    return StoreEnd::stored;
}

// The answer to a post whose article was given up after its number was
// taken. text_consumed: the text ended within the text area.
void answer_unstored(Session* s, StoreEnd end, char* line, bool text_consumed) {
    switch (end) {
    case StoreEnd::lost:
        trace_client(1, s->client_addr, "post-ng\n");
        disconnect(s);
    case StoreEnd::too_long: refuse_too_long(s);
    case StoreEnd::open_failed: refuse(s, line, text_consumed); return;
    case StoreEnd::write_failed: send_reply(s, REPLY_POST_ERROR); return;  // the text was read to its end
    case StoreEnd::stored: return;
    }
}

// Stores the article: number, record, file, and the reply. An article that
// cannot be completed is given up while it is still being written, so no
// reader ever sees it; its number stays used.
void store_article(Session* s, int group, PostText* post, const FirstPart& first, char* line, TextLimit& body,
                   int started) {
    const bool text_consumed = first.text_end >= 0;
    int number = 0;
    HeldEntry entry = allocate_article(group, &number);
    if (!entry) {
        refuse(s, line, text_consumed);
        return;
    }

    char id[MESSAGE_ID_SIZE];
    format_message_id(id, sizeof id, group, number);
    ArticleFileHeader& head = entry->header;
    fill_post_record(post, first, id, static_cast<int32_t>(time(nullptr)), &head);
    int64_t bytes = 0, lines = 0;
    const StoreEnd end = write_article(s, group, number, head, *post, first, line, body, &bytes, &lines);
    if (end != StoreEnd::stored) {
        abandon_article(entry);
        answer_unstored(s, end, line, text_consumed);
        return;
    }

    finish_article(entry);
    send_reply(s, REPLY_POSTED);
    if (settings.show_debug) {
        int elapsed = trace_clock() - started;
        if (elapsed < 1) elapsed = 1;  // a post within one millisecond still gets a finite rate
        trace_client(1, s->client_addr, "post-ok %d %d %f\n", static_cast<int>(lines + 1),
                     static_cast<int>(bytes), static_cast<double>(bytes) / elapsed);
    }
    if (strcmp(group_table[group].name, "control") == 0 && poster_trusted(s, group))
        control_group_command(s, post->subject);
}

}  // namespace

void cmd_post(Session* s) {
    send_reply(s, REPLY_SEND_ARTICLE);
    int started = settings.show_debug ? trace_clock() : 0;
    char line[LINE_BUFFER];
    PostText post;
    // Room for the Message-ID line, written once the number is known.
    const int reserved = message_id_line_length(0);
    post_text_begin(&post, reserved);
    bool ended = false;  // the "." line has been read
    // The header lines as received: lines the server drops (Message-ID) never
    // fill the text area, so they are bounded here.
    TextLimit header(INT64_MAX);

    for (;;) {
        int n = read_post_line(s, line);
        if (n < 0) return;
        // An article that ends inside its header part is stored with an empty body.
        if (is_end_line(line, n)) {
            ended = true;
            break;
        }
        if (!header.take(n)) refuse_too_long(s);
        int result = post_header_line(&post, line, n);
        if (result == HEADER_END) break;
        if (result == HEADER_TOO_LONG) {
            refuse(s, line, false);
            return;
        }
    }

    if (post.control_offset >= 0) {
        if (!ended) drain_text(s, line, false);
        if (!post_rate_allows(s)) {
            send_reply(s, REPLY_POST_ERROR);
            return;
        }
        control_header(s, post);
        return;
    }

    int group = newsgroups_group(post);
    if (group < 0 || post.from_offset < 0 || post.subject_offset < 0 ||
        message_id_line_length(group) != reserved) {
        refuse(s, line, ended);
        return;
    }
    FirstPart first = {-1, -1, 0, 0};
    first.body_offset = post_header_complete(&post, time(nullptr));
    if (first.body_offset < 0) {
        refuse(s, line, ended);
        return;
    }

    // Refusals for who posts, one helper each, decided before the body is
    // read and answered once it is drained: the rights to post into the
    // group first, then the posting rate. Only then is a number taken.
    if (!group_postable(s, group) || !post_rate_allows(s)) {
        refuse(s, line, ended);
        return;
    }

    // The first part of the body goes into the text area; the line that
    // does not fit is held back for the file.
    TextLimit body(MAX_BODY_BYTES);
    if (ended) first.text_end = post.length;
    while (first.text_end < 0 && first.held == 0) {
        int n = read_post_line(s, line);
        if (n < 0) return;
        if (!is_end_line(line, n) && !body.take(n)) refuse_too_long(s);
        post_body_line(&post, &first, line, n);
    }
    store_article(s, group, &post, first, line, body, started);
}
