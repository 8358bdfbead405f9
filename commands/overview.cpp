// XOVER (and OVER), XHDR and HDR: one line per article of the selected group,
// or for the article a Message-ID names, built from the cached article heads
// alone. Ranges copy the overview lines the store keeps per article and make
// (and keep) from the head only those not yet kept.

#include "commands/overview_text.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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

void string_write(void* context, const char* bytes, size_t length) {
    static_cast<std::string*>(context)->append(bytes, length);
}

// Most bytes of XOVER lines gathered before they are sent.
constexpr size_t OVERVIEW_CHUNK = 64 * 1024;

// The lines of an XOVER or header listing range on their way to the client. They gather in a
// chunk of up to OVERVIEW_CHUNK bytes. When long texts may leave whole, a
// full chunk leaves in one send together with the status line still waiting
// in the output buffer, and the last one with the terminator; otherwise every chunk
// goes through the output buffer, which sends it in out_buff_size blocks as listings
// always were, so the traces of each send stay as they are.
class OverviewOutput {
public:
    explicit OverviewOutput(Session* s)
        : s_(s), joined_(joined_text_sends()), chunk_(new char[OVERVIEW_CHUNK]) {}

    char* free_space() const { return chunk_.get() + length_; }
    size_t free_size() const { return OVERVIEW_CHUNK - length_; }
    bool empty() const { return length_ == 0; }
    void wrote(size_t length) { length_ += length; }
    void add(const char* bytes, size_t length) {
        if (length > free_size()) send();
        if (length > free_size()) {
            append_output(s_, bytes, length);
            return;
        }
        memcpy(free_space(), bytes, length);
        length_ += length;
    }
    // Before a lookup that may fail for want of a cache entry: without joined
    // sends the lines so far go to the output buffer first, as each line always did, so
    // a refusal takes back (or cannot take back) just what it did before.
    void before_lookup() {
        if (!joined_) send();
    }
    void send() {
        if (length_ == 0) return;
        if (joined_) {
            send_output_joined(s_, chunk_.get(), length_, nullptr, 0);
        } else {
            append_output(s_, chunk_.get(), length_);
        }
        length_ = 0;
    }
    // The last lines and the terminator.
    void finish() {
        const size_t out_room = output_room(s_);
        if (joined_ && length_ + 3 > out_room && out_room >= 3) {
            // Status line (if still waiting), lines and terminator in one
            // send; print_output puts the terminator into the output buffer
            // and traces it.
            const size_t head = output_waiting(s_);
            print_output(s_, ".\r\n");
            send_text_inside_output(s_, head, chunk_.get(), length_);
            length_ = 0;
            return;
        }
        if (joined_ && length_ <= out_room) {
            append_output(s_, chunk_.get(), length_);
            length_ = 0;
        }
        send();
        print_output(s_, ".\r\n");
        flush_output(s_);
    }

private:
    Session* s_;
    const bool joined_;
    std::unique_ptr<char[]> chunk_;
    size_t length_ = 0;
};

// The article at or after from (up to to) that a walk over kept overview
// lines found without a line, looked up in the cache (its head read from its
// file on a miss, as any lookup) with store_lock let go: its entry, held,
// with its overview line made into line and kept for the next listings.
// Null when no article is left up to to, or (cache_lacked_room) when no cache
// entry was free.
HeldEntry make_overview_line(int group, long long from, long long to, std::string& line) {
    HeldEntry entry = cache_get_next_present(group, static_cast<int32_t>(from), 1);
    if (!entry || entry->number > to) return {};
    line.clear();
    write_overview_line(TextSink{string_write, &line}, entry->number, entry->header);
    const size_t field = line.find('\t') + 1;
    cache_keep_overview(entry.get(), line.data() + field, line.size() - field);
    return entry;
}

// Writes the XOVER line of each existing article of range in the current
// group. Lines already kept with the group's present numbers are copied in
// one hold of store_lock per chunk, with no cache lookup. At the first
// article without one the lock is let go and its line made from the cache
// (make_overview_line), written, and the copying goes on after it. Nothing
// is sent while store_lock is held. Returns false, with the reply refused,
// when an article could not be looked up for want of a free cache entry.
bool walk_overview(Session* s, ArticleRange range, ReplyMark mark, OverviewOutput& out) {
    const int group = s->current_group;
    GroupEntry& g = group_table[group];
    long long from, to;
    if (!clip_range(range, g.low.load(), g.high.load(), &from, &to)) return true;
    std::string line;
    while (from <= to) {
        OverviewCopy copy = cache_copy_overview(group, static_cast<int32_t>(from), static_cast<int32_t>(to),
                                                out.free_space(), out.free_size());
        out.wrote(copy.length);
        if (copy.next == 0) return true;
        from = copy.next;
        // The chunk is full: send it and copy on. A line too long for an
        // empty chunk is made from the cache below.
        if (!copy.unknown && !out.empty()) {
            out.send();
            continue;
        }
        out.before_lookup();
        HeldEntry entry = make_overview_line(group, from, to, line);
        if (!entry) {
            if (!cache_lacked_room()) return true;
            refuse_listing(s, mark);
            return false;
        }
        from = static_cast<long long>(entry->number) + 1;
        entry.reset();
        out.add(line.data(), line.size());
    }
    return true;
}

void output_write(void* context, const char* bytes, size_t length) {
    static_cast<OverviewOutput*>(context)->add(bytes, length);
}

// Writes the header line of each existing article of range in the current
// group for a header its overview line holds (or one made from the group and
// number), as walk_overview walks: kept overview lines are copied in one hold
// of store_lock per run into a buffer of their own and turned into header
// lines after the lock is let go; a kept line that cannot tell the value
// (References, where the field is empty) and an article without a kept line
// are answered from the cached head as before. Counts the lines in *lines.
bool walk_header_overview(Session* s, ArticleRange range, ReplyMark mark, OverviewOutput& out,
                          const ListedHeader& header, int group_id, int* lines) {
    const int group = s->current_group;
    GroupEntry& g = group_table[group];
    long long from, to;
    if (!clip_range(range, g.low.load(), g.high.load(), &from, &to)) return true;
    const TextSink sink{output_write, &out};
    std::unique_ptr<char[]> copied(new char[OVERVIEW_CHUNK]);
    std::string line;
    char label[16];
    // The line of article number from its held cache entry.
    auto from_head = [&](int number, const HeldEntry& entry) {
        snprintf(label, sizeof label, "%d", number);
        write_listed_header_line(sink, header, label, number, entry->header, group_id, host_name);
        ++*lines;
    };
    while (from <= to) {
        OverviewCopy copy = cache_copy_overview(group, static_cast<int32_t>(from), static_cast<int32_t>(to),
                                                copied.get(), OVERVIEW_CHUNK);
        const char* const end = copied.get() + copy.length;
        for (const char* p = copied.get(); p < end;) {
            // Each copied line: the number, TAB, the kept text ending in CR LF.
            const char* tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
            const char* next =
                static_cast<const char*>(memchr(tab, '\n', static_cast<size_t>(end - tab))) + 1;
            int number = 0;
            size_t digits = 0;
            for (const char* d = p; d < tab; ++d) {
                number = number * 10 + (*d - '0');
                label[digits++] = *d;
            }
            label[digits] = '\0';
            p = next;
            if (write_header_line_from_overview(sink, header, label, number, tab + 1,
                                                static_cast<size_t>(next - tab - 1), group_id, host_name)) {
                ++*lines;
                continue;
            }
            out.before_lookup();
            HeldEntry entry = cache_get(group, number);
            if (entry) {
                from_head(number, entry);
            } else if (cache_lacked_room()) {
                refuse_listing(s, mark);
                return false;
            }
        }
        if (copy.next == 0) return true;
        from = copy.next;
        if (!copy.unknown && copy.length > 0) continue;
        out.before_lookup();
        HeldEntry entry = make_overview_line(group, from, to, line);
        if (!entry) {
            if (!cache_lacked_room()) return true;
            refuse_listing(s, mark);
            return false;
        }
        from = static_cast<long long>(entry->number) + 1;
        from_head(entry->number, entry);
    }
    return true;
}

// Writes one line per existing article of range in the current group. Each
// entry is held while its line is written; a broken connection gives it back
// as disconnect unwinds. Only the part of the range inside the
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
        HeldEntry entry = cache_get_next_present(s->current_group, static_cast<int>(from), 1);
        if (!entry) {
            if (cache_lacked_room()) {
                refuse_listing(s, mark);
                return false;
            }
            return true;
        }
        if (entry->number > to) return true;
        from = static_cast<long long>(entry->number) + 1;
        write_line(entry.get());
    }
    return true;
}

// Writes status, one line and the end line for entry, then gives the entry
// back.
template <typename WriteLine>
void send_one(Session* s, Reply status, HeldEntry entry, WriteLine write_line) {
    write_reply(s, status);
    write_line(entry.get());
    print_output(s, ".\r\n");
    flush_output(s);
}

// The current article of the selected group for a header listing: held,
// or null after 412 or 420 was sent. 0 and -1 resolve to the group's first
// and last article; the current article is not changed.
HeldEntry current_entry(Session* s) {
    if (s->current_group == -1) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return {};
    }
    HeldEntry entry = cache_get(s->current_group, s->current_article);
    if (!entry) send_reply(s, cache_lacked_room() ? REPLY_TRY_LATER : REPLY_NO_CURRENT);
    return entry;
}

// XHDR and HDR: one header of the current article, of each existing article
// of a range, or of the article a Message-ID names (with ARTICLE's access
// rule). XHDR keeps its old replies: 500 for a malformed line (before the
// group is looked at; a Message-ID with words after it is one) and 221 for
// every list. HDR answers 501, 225, and 423
// for a range without articles; its Message-ID form shows 0 as the number,
// where XHDR shows the Message-ID.
void list_headers(Session* s, HeaderListing listing) {
    const bool xhdr = listing == LISTING_XHDR;
    char name[sizeof s->line];
    HeaderRequest request;
    if (!parse_header_request(s->line, name, sizeof name, &request)) {
        send_reply(s, xhdr ? REPLY_WHAT : REPLY_BAD_COMMAND);
        return;
    }
    const Reply status = xhdr ? REPLY_XHDR_FOLLOWS : REPLY_HDR_FOLLOWS;
    TextSink out = session_sink(s);
    char label[MESSAGE_ID_SIZE];

    if (request.target != TARGET_RANGE) {
        HeldEntry entry;
        if (request.target == TARGET_MESSAGE_ID) {
            char word[sizeof s->line];
            memcpy(word, request.message_id, request.message_id_size);
            word[request.message_id_size] = '\0';
            entry = select_by_message_id(s, word);
            if (!entry) return;
            if (xhdr)
                format_message_id(label, sizeof label, entry->group, entry->number);
            else
                snprintf(label, sizeof label, "0");
        } else {
            entry = current_entry(s);
            if (!entry) return;
            snprintf(label, sizeof label, "%d", entry->number);
        }
        int group_id = group_table[entry->group].group_id;
        send_one(s, status, std::move(entry), [&](CacheEntry* e) {
            write_header_line(out, listing, name, label, e->number, e->header, group_id, host_name);
        });
        return;
    }

    if (s->current_group == -1) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return;
    }
    int group_id = group_table[s->current_group].group_id;
    const ReplyMark mark = mark_reply(s);
    write_reply(s, status);
    int lines = 0;
    const ListedHeader header = listed_header(listing, name);
    if (header_in_overview(header)) {
        OverviewOutput chunks(s);
        if (!walk_header_overview(s, request.range, mark, chunks, header, group_id, &lines)) return;
        if (!xhdr && lines == 0 && take_back_reply(s, mark)) {
            send_reply(s, REPLY_BAD_NUMBER);
            return;
        }
        chunks.finish();
        return;
    }
    if (!walk_range(s, request.range, mark, [&](CacheEntry* entry) {
            snprintf(label, sizeof label, "%d", entry->number);
            write_listed_header_line(out, header, label, entry->number, entry->header, group_id, host_name);
            ++lines;
        }))
        return;
    if (!xhdr && lines == 0 && take_back_reply(s, mark)) {
        send_reply(s, REPLY_BAD_NUMBER);
        return;
    }
    print_output(s, ".\r\n");
    flush_output(s);
}

}  // namespace

// XOVER [range|Message-ID]: without an argument describes the current
// article and makes it current (0 and -1 resolve to the group's first and
// last); with a range, lists every existing article in it and leaves the
// current article alone; with a Message-ID, describes that article (number
// 0, ARTICLE's access rule, no group needed; 501 when more words follow).
void cmd_xover(Session* s) {
    TextSink out = session_sink(s);
    char word[sizeof s->line];
    const bool has_argument = first_argument(word, s->line) == 0;
    if (has_argument && word[0] == '<') {
        if (words_after_argument(s->line)) {
            send_reply(s, REPLY_BAD_COMMAND);
            return;
        }
        HeldEntry entry = select_by_message_id(s, word);
        if (!entry) return;
        send_one(s, REPLY_OVERVIEW_FOLLOWS, std::move(entry),
                 [&](CacheEntry* e) { write_overview_line(out, 0, e->header); });
        return;
    }
    if (s->current_group == -1) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return;
    }
    if (!has_argument) {
        HeldEntry entry = cache_get(s->current_group, s->current_article);
        if (!entry) {
            send_reply(s, cache_lacked_room() ? REPLY_TRY_LATER : REPLY_NO_CURRENT);
            return;
        }
        s->current_article = entry->number;
        send_one(s, REPLY_OVERVIEW_FOLLOWS, std::move(entry),
                 [&](CacheEntry* e) { write_overview_line(out, e->number, e->header); });
        return;
    }
    ArticleRange range;
    if (!parse_overview_range(s->line, &range)) {
        send_reply(s, REPLY_WHAT);
        return;
    }
    const ReplyMark mark = mark_reply(s);
    write_reply(s, REPLY_OVERVIEW_FOLLOWS);
    OverviewOutput lines(s);
    if (!walk_overview(s, range, mark, lines)) return;
    lines.finish();
}

void cmd_xhdr(Session* s) { list_headers(s, LISTING_XHDR); }

void cmd_hdr(Session* s) { list_headers(s, LISTING_HDR); }
