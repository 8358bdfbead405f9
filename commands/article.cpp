// ARTICLE, HEAD, BODY and STAT: handing out stored articles.
//
// Nothing here gives back an entry or closes a file by hand at the end: the
// HeldEntry and the readers do it as they go out of scope, also when a
// failed send makes disconnect unwind the handler. A handler lets go of the
// entry early (reset) once it needs it no more.
//
// An article is always reached through the header cache, which yields a held
// entry whose record carries the head fields and the first up to 2048 bytes
// of the text. A text that fits the record is sent from memory. A longer one
// up to WHOLE_TEXT_MAX bytes is read whole with one read into the session's
// text buffer, checked, and sent with its status line and terminator as one
// piece; when the lookup missed the cache, that read is the one that filled
// the entry, so the file is read once. Beyond that, and while the trace
// level shows each send, it is streamed from the file in blocks of
// out_buff_size bytes, either with plain reads or (ARTICLE with overlap_io)
// with asynchronous reads that fetch the next block while the previous one
// is being sent. The text goes out exactly as stored: dot-stuffing and CR LF
// are already in it.
#include "commands/commands.h"

#include <alloca.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/formatted_text.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/trace.h"
#include "commands/article_slice.h"
#include "commands/reading_formats.h"
#include "connection/access.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "store/article_io.h"
#include "store/header_cache.h"
#include "store/spool.h"

namespace {

// Bytes per millisecond for the end-of-transfer traces; a transfer that took
// under a millisecond is counted as one, so the value stays finite.
double transfer_rate(int bytes, int start_ms) {
    int elapsed = trace_clock() - start_ms;
    return static_cast<double>(bytes) / std::max(elapsed, 1);
}

// A reading command's status line, built by hand rather than formatted
// (every article sent makes one): "<code> <number> <Message-ID>" and the
// texts added behind, as reading_formats.h describes the lines.
class StatusLine {
public:
    StatusLine(const char* code, const CacheEntry* entry) {
        add(code);
        add_number(entry->number);
        add(" ");
        char id[MESSAGE_ID_SIZE];
        add(format_message_id(id, sizeof id, entry->group, entry->number));
    }
    StatusLine& add(const char* text) {
        const size_t n = std::min(strlen(text), sizeof text_ - length_);
        memcpy(text_ + length_, text, n);
        length_ += n;
        return *this;
    }
    const char* data() const { return text_; }
    size_t length() const { return length_; }

private:
    void add_number(int number) {
        char digits[DECIMAL_TEXT_SIZE];
        const size_t n = std::min(decimal_text(digits, number), sizeof text_ - length_);
        memcpy(text_ + length_, digits, n);
        length_ += n;
    }

    // Room for the longest: code, number, Message-ID, " article", the Path
    // line with the host.
    char text_[4 + 11 + 1 + MESSAGE_ID_SIZE + sizeof ARTICLE_STATUS_TAIL + sizeof host_name + 8];
    size_t length_ = 0;
};

// ARTICLE's status and Path lines.
StatusLine article_status(const CacheEntry* entry) {
    StatusLine line(ARTICLE_CODE, entry);
    line.add(ARTICLE_STATUS_TAIL).add(host_name).add(LINE_END);
    return line;
}

// BODY's (or HEAD's, with its code) status line.
StatusLine number_status(const char* code, const CacheEntry* entry) {
    StatusLine line(code, entry);
    line.add(LINE_END);
    return line;
}

// The reply to a request whose article file turned out gone or changed
// before anything of the reply left: the reply the lookup gives when it
// finds no article (430 for a Message-ID, 423 for a number or none).
void refuse_unreadable(Session* s) {
    char word[sizeof s->line];
    bool by_id = first_argument(word, s->line) >= 0 && word[0] == '<';
    send_reply(s, by_id ? REPLY_NO_SUCH_ARTICLE : REPLY_BAD_NUMBER);
}

// Opens the article file for buffered streaming and checks it against the
// held entry's record. False, with the file closed and nothing sent, when the
// file is gone (removed since its head was cached) or no longer the article
// the record describes (cut, replaced or rewritten).
bool open_checked(Session* s, ArticleReader& file, const CacheEntry* entry) {
    if (!file.open(entry->group, entry->number)) {
        trace_client(1, s->client_addr, "file-open-error\n");
        return false;
    }
    if (file.matches(entry->header)) return true;
    trace_client(1, s->client_addr, "file-changed %d %d\n", entry->group, entry->number);
    return false;
}

// Ends a transfer whose text turned out unsound, cut short or changed once
// part of the reply has left: nothing more is sent, never the terminator, so
// the client cannot take what it got for the whole article. The file and the
// entry are given back by their owners as disconnect unwinds.
[[noreturn]] void cut_transfer(Session* s) {
    trace_client(1, s->client_addr, "file-changed-in-transfer\n");
    disconnect(s);
}

// Whether the text sent so far is the whole text as stored: every byte
// (expected of them), ending at a line end, from a file that has not changed
// since it was checked.
template <typename Reader>
bool text_whole(const TextCheck& check, long long sent, long long expected, const Reader& file) {
    return sent == expected && check.complete() && file.unchanged();
}

// The longest text read whole and sent in one piece. Up to it, a session
// holds the whole file for one command; 1 MB keeps that bounded (64 sessions
// at once reading such texts hold 64 MB) while it covers all but the rarest
// articles (posted articles are mostly a few KB; binaries are split into
// parts well under it). Longer texts go in blocks of out_buff_size.
constexpr long long WHOLE_TEXT_MAX = 1024 * 1024;

// The most text buffer a session keeps between commands: an idle session
// holds at most this much more than its stack.
constexpr size_t KEPT_TEXT_BUFFER = 64 * 1024;

// Grows a session's text buffer in steps of this size, so that nearby sizes
// reuse it.
constexpr size_t TEXT_BUFFER_STEP = 16 * 1024;

// Gives back the session's text buffer when the command ends (also when a
// failed send unwinds it) if it grew past KEPT_TEXT_BUFFER.
class TextBufferTrim {
public:
    explicit TextBufferTrim(Session* s) : s_(s) {}
    TextBufferTrim(const TextBufferTrim&) = delete;
    TextBufferTrim& operator=(const TextBufferTrim&) = delete;
    ~TextBufferTrim() {
        if (s_->text.size <= KEPT_TEXT_BUFFER) return;
        s_->text.bytes.reset();
        s_->text.size = 0;
    }

private:
    Session* s_;
};

// Room in the session's text buffer for a whole article file of text_bytes
// text bytes (and the one byte more that read_whole asks for), or null when
// the text is to go in blocks: while the trace level shows each send, above
// WHOLE_TEXT_MAX, or when no memory is left for it.
char* whole_text_room(Session* s, int text_bytes) {
    if (!joined_text_sends() || text_bytes < 0 || text_bytes > WHOLE_TEXT_MAX) return nullptr;
    const size_t need = ARTICLE_HEAD_SIZE + static_cast<size_t>(text_bytes) + 1;
    if (s->text.size < need) {
        const size_t grown = (need + TEXT_BUFFER_STEP - 1) / TEXT_BUFFER_STEP * TEXT_BUFFER_STEP;
        s->text.bytes.reset();  // the old buffer first, so both are never held at once
        s->text.size = 0;
        s->text.bytes.reset(new (std::nothrow) char[grown]);
        if (!s->text.bytes) return nullptr;
        s->text.size = grown;
    }
    return s->text.bytes.get();
}

// The room a lookup that misses reads a whole article file into: the
// session's text buffer, as whole_text_room gives it.
char* lookup_room(void* session, long text_bytes) {
    if (text_bytes > WHOLE_TEXT_MAX) return nullptr;
    return whole_text_room(static_cast<Session*>(session), static_cast<int>(text_bytes));
}

// Opens the article file and reads it whole into bytes, checked against the
// held entry's record; the file is closed again. False, with nothing sent,
// when the file is gone or no longer the article the record describes (traced
// as open_checked traces it).
bool read_whole_checked(Session* s, char* bytes, const CacheEntry* entry) {
    ArticleReader file;
    if (!file.open(entry->group, entry->number)) {
        trace_client(1, s->client_addr, "file-open-error\n");
        return false;
    }
    if (file.read_whole(entry->header, bytes)) return true;
    trace_client(1, s->client_addr, "file-changed %d %d\n", entry->group, entry->number);
    return false;
}

// Makes a long text ready to send: *whole, when the lookup already read the
// file, is used as it is; else the file is read whole into the session's
// text buffer (a text of up to WHOLE_TEXT_MAX bytes) or opened into file for
// the block loop, checked against entry either way. False, with nothing
// sent, when the file is gone or no longer the article entry describes.
bool text_in_hand(Session* s, const CacheEntry* entry, int bytes, char** whole, ArticleReader& file) {
    if (*whole != nullptr) return true;
    *whole = whole_text_room(s, bytes);
    return *whole != nullptr ? read_whole_checked(s, *whole, entry) : open_checked(s, file, entry);
}

// Whether a whole text read from its file is sound: it ends at a line end
// and holds nothing a check refuses.
bool text_sound(const char* text, size_t length) {
    TextCheck check;
    return check.add(text, length) && check.complete();
}

// Sends head_length bytes of head, the text of length bytes and the
// terminator as one piece, once the whole text is checked: false, with
// nothing sent, when it is not a sound text.
bool send_whole_text(Session* s, const char* head, size_t head_length, const char* text, size_t length) {
    if (!text_sound(text, length)) return false;
    send_joined(s, head, head_length, text, length, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
    return true;
}

// Sends the file's text in full buffers from the output block, the first
// one behind the used bytes already there, each checked before it leaves.
// Returns the length of the last, partial buffer (checked, left in the block
// unsent), or -1 when the first buffer is damaged and nothing has been sent.
// A damaged later buffer, more text than expected or a read error cuts the
// connection.
long send_full_blocks(Session* s, ArticleReader& file, size_t used, TextCheck& check, long long expected,
                      long long* total) {
    const OutputBlock block = output_block(s);
    const ReplyMark mark = mark_reply(s);
    size_t want = block.size - used;
    for (;;) {
        size_t got = file.read(block.bytes + used, want);
        *total += static_cast<long long>(got);
        if (!check.add(block.bytes + used, got) || *total > expected || file.error()) {
            if (file.error()) trace_client(1, s->client_addr, "read-file-error %d\n", file.error());
            if (!reply_left_since(s, mark)) return -1;
            cut_transfer(s);
        }
        if (got != want) return static_cast<long>(used + got);
        send_block(s, block.bytes, used + got);
        used = 0;
        want = block.size;
    }
}

// Sends the last block and the terminator: together when the five bytes fit
// behind the data in the buffer, else as two sends.
void send_final_block(Session* s, char* block, size_t used) {
    if (used + TEXT_TERMINATOR_LEN <= output_block(s).size) {
        memcpy(block + used, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
        send_block(s, block, used + TEXT_TERMINATOR_LEN);
    } else {
        send_block(s, block, used);
        send_block(s, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
    }
}

// Puts ARTICLE's status and Path lines at the start of block (cut to one
// byte less than the output buffer, as ever); their length.
size_t format_article_status(Session* s, char* block, const CacheEntry* entry) {
    const StatusLine line = article_status(entry);
    const size_t n = std::min(line.length(), output_block(s).size - 1);
    memcpy(block, line.data(), n);
    return n;
}

// Traces the start of a long transfer (what: "read-file" or "oread-file");
// returns its start time for the rate at its end.
int trace_transfer_start(Session* s, const char* what, const CacheEntry* entry) {
    if (!tracing(1)) return 0;
    int start_ms = trace_clock();
    trace_client(1, s->client_addr, "%s %d %d %d\n", what, entry->group, entry->number, entry->header.bytes);
    return start_ms;
}

// Traces the end of a long transfer (what: "read-file-end" or
// "oread-file-end") with its rate.
void trace_transfer_end(Session* s, const char* what, int bytes, int start_ms) {
    trace_client(1, s->client_addr, "%s %f\n", what, transfer_rate(bytes, start_ms));
}

// ARTICLE of a long text, read whole or with plain reads in blocks. The
// output block is empty between commands: it carries the status line, and for blocks
// serves as the read buffer, each full buffer one send, the first carrying
// the status line in front of the text. The entry is given back as soon as
// the file is read or open and checked: the open file stays readable even if
// the article is removed meanwhile, and a client that reads slowly must not
// keep a cache entry for the whole transfer. False when the file turned out
// gone or damaged before anything was sent (the caller refuses).
// read_whole, when not null, is the whole file as the lookup that missed
// read it (see cache_get_whole): the entry's head was decoded from these
// very bytes, so the file is not opened again.
bool stream_article_buffered(Session* s, HeldEntry& entry, char* read_whole) {
    const int bytes = entry->header.bytes;
    const OutputBlock block = output_block(s);
    size_t h = format_article_status(s, block.bytes, entry.get());
    int start_ms = trace_transfer_start(s, "read-file", entry.get());
    char* whole = read_whole;
    ArticleReader file;
    if (!text_in_hand(s, entry.get(), bytes, &whole, file)) return false;
    entry.reset();
    if (whole == nullptr && !file.seek(ARTICLE_HEAD_SIZE)) disconnect(s);
    IoPriority priority(s);

    bool sent = true;
    if (whole != nullptr) {
        sent = send_whole_text(s, block.bytes, h, whole + ARTICLE_HEAD_SIZE, static_cast<size_t>(bytes));
    } else {
        const ReplyMark mark = mark_reply(s);
        TextCheck check;
        long long total = 0;
        long last = send_full_blocks(s, file, h, check, bytes, &total);
        sent = last >= 0 && text_whole(check, total, bytes, file);
        if (!sent && reply_left_since(s, mark)) cut_transfer(s);
        if (sent) send_final_block(s, block.bytes, static_cast<size_t>(last));
    }
    if (sent) trace_transfer_end(s, "read-file-end", bytes, start_ms);
    return sent;
}

// ARTICLE of a long text with asynchronous reads: while one block is being
// sent, the next is read into the other. The blocks are the output block and one more
// of the same size on this thread's stack (the session's stack is sized for
// it when overlap_io is set). The blocks and sizes sent are those of the
// buffered path, and so are the checks. False when the file turned out gone
// or damaged before anything was sent.
bool stream_article_overlapped(Session* s, HeldEntry& entry) {
    const OutputBlock out = output_block(s);
    const size_t size = out.size;
    char* blocks[2] = {out.bytes, static_cast<char*>(alloca(size))};
    // Declared after the blocks: if a send ends the session, unwinding
    // destroys the file first, and its destructor waits for (or cancels) the
    // read in flight before the block it writes into goes away.
    ArticleAsyncReader file;

    int current = 0;
    size_t h = format_article_status(s, blocks[0], entry.get());
    int start_ms = trace_transfer_start(s, "oread-file", entry.get());
    const int bytes = entry->header.bytes;
    if (!file.open(entry->group, entry->number)) {
        trace_client(1, s->client_addr, "file-open-error\n");
        return false;
    }
    if (!file.matches(entry->header)) {
        trace_client(1, s->client_addr, "file-changed %d %d\n", entry->group, entry->number);
        return false;
    }
    entry.reset();  // the open file is enough from here on

    const ReplyMark mark = mark_reply(s);
    TextCheck check;
    long long total = 0;
    long offset = ARTICLE_HEAD_SIZE;
    size_t asked = size - h;
    bool started = file.start(blocks[0] + h, asked, offset);
    IoPriority priority(s);
    long got = started ? file.wait() : -1;
    bool sound = got >= 0 && check.add(blocks[0] + h, static_cast<size_t>(got)) && (total += got) <= bytes;
    while (sound && static_cast<size_t>(got) == asked) {
        offset += got;
        asked = size;
        started = file.start(blocks[1 - current], asked, offset);
        send_block(s, blocks[current], size);
        current = 1 - current;
        h = 0;
        got = started ? file.wait() : -1;
        sound = got >= 0 && check.add(blocks[current], static_cast<size_t>(got)) && (total += got) <= bytes;
    }
    if (got < 0) trace_client(1, s->client_addr, "read-file-error\n");
    if (!sound || !text_whole(check, total, bytes, file)) {
        if (!reply_left_since(s, mark)) return false;
        cut_transfer(s);
    }
    send_final_block(s, blocks[current], h + static_cast<size_t>(got));
    trace_transfer_end(s, "oread-file-end", bytes, start_ms);
    return true;
}

// BODY of a long text: read whole, the status line, body and terminator
// leave as one piece; in blocks, the status line leaves first, then the body
// from the file in full buffers, then the terminator on its own. As for
// ARTICLE, the entry is given back once the file is read or open and
// checked, or read_whole (as for ARTICLE) is used. False when the file
// turned out gone or damaged before anything was sent.
bool stream_body(Session* s, HeldEntry& entry, char* read_whole) {
    const int bytes = entry->header.bytes;
    int start_ms = trace_transfer_start(s, "read-file", entry.get());
    const int start = body_start(entry->header);
    const long offset = ARTICLE_HEAD_SIZE + start;
    const long long length = bytes - start;
    char* whole = read_whole;
    ArticleReader file;
    if (!text_in_hand(s, entry.get(), bytes, &whole, file)) return false;
    const StatusLine status_line = number_status(BODY_CODE, entry.get());
    const ReplyMark mark = mark_reply(s);
    put_output(s, status_line.data(), status_line.length());
    entry.reset();

    if (whole != nullptr) {
        if (!text_sound(whole + offset, static_cast<size_t>(length))) {
            take_back_reply(s, mark);
            return false;
        }
        send_output_joined(s, whole + offset, static_cast<size_t>(length), TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
    } else {
        if (!file.seek(offset)) disconnect(s);
        flush_output(s);
        TextCheck check;
        long long total = 0;
        long last = send_full_blocks(s, file, 0, check, length, &total);
        if (last < 0 || !text_whole(check, total, length, file)) cut_transfer(s);
        send_block(s, output_block(s).bytes, static_cast<size_t>(last));
        send_block(s, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
    }
    trace_transfer_end(s, "read-file-end", bytes, start_ms);
    return true;
}

// The reply to a request answered from the record: the status line (HEAD
// adds the Path line as a line of its own), bytes [from, to) of the
// record's text, and the end line (traced as a reply line when
// trace_end). It is built in the output buffer while the entry is held when it fits
// there; else only those text bytes are copied out first. Either way the
// entry is given back before anything is sent, so a client that reads
// slowly holds no entry.
void reply_from_record(Session* s, HeldEntry& entry, const StatusLine& status, bool path_line, int from,
                       int to, const char* end, size_t end_length, bool trace_end) {
    char path[sizeof PATH_LINE_START + sizeof host_name + 2];
    size_t path_length = 0;
    if (path_line) {
        const size_t host = strlen(host_name);
        memcpy(path, PATH_LINE_START, sizeof PATH_LINE_START - 1);
        memcpy(path + sizeof PATH_LINE_START - 1, host_name, host);
        memcpy(path + sizeof PATH_LINE_START - 1 + host, LINE_END, 2);
        path_length = sizeof PATH_LINE_START - 1 + host + 2;
    }
    const size_t text = static_cast<size_t>(std::max(to - from, 0));
    const bool in_place = status.length() + path_length + text + end_length <= output_room(s);
    char copy[TEXT_AREA_SIZE];
    const char* bytes = entry->header.text + from;
    if (!in_place) {
        memcpy(copy, bytes, text);
        bytes = copy;
        entry.reset();
    }
    put_output(s, status.data(), status.length());
    if (path_line) put_output(s, path, path_length);
    append_output(s, bytes, text);
    entry.reset();
    if (trace_end) {
        put_output(s, end, end_length);
    } else {
        append_output(s, end, end_length);
    }
    flush_output(s);
}

}  // namespace

// Access is checked before anything about the article is looked at: a
// client that may not read the group gets the same 412 for every number (or
// 480 for every number of a group a login could open), so it learns neither
// which articles exist there nor where the group's numbers run. The current
// group and article are left alone.
HeldEntry select_by_message_id(Session* s, const char* message_id, WholeFileRoom* whole) {
    int group, number;
    message_id_group(message_id, &group, &number);
    if (group < 0) {
        send_reply(s, REPLY_NO_SUCH_ARTICLE);
        return {};
    }
    if (!group_readable(s, group)) {
        send_reply(s, group_refusal(s, group, REPLY_NOT_IN_GROUP));
        return {};
    }
    // A number outside the group's range finds no entry (0 and -1 would
    // mean its first and last article to the cache, so they are refused).
    HeldEntry entry = number > 0 ? cache_get_whole(group, number, whole) : HeldEntry();
    if (!entry) send_reply(s, number > 0 && cache_lacked_room() ? REPLY_TRY_LATER : REPLY_NO_SUCH_ARTICLE);
    return entry;
}

// Resolves the article a reading command names: none (the current article),
// a Message-ID (any host part; current article unchanged) or a number in the
// selected group (which becomes the current article). Returns the entry
// held, or null after the error reply was sent.
HeldEntry select_article(Session* s, WholeFileRoom* whole) {
    char word[sizeof s->line];

    if (first_argument(word, s->line) < 0) {
        // The current article; no access check, and a current_article of 0
        // stays 0 even though it resolved to the first article.
        if (s->current_group < 0) {
            send_reply(s, REPLY_NOT_IN_GROUP);
            return {};
        }
        HeldEntry entry = cache_get_whole(s->current_group, s->current_article, whole);
        if (!entry) send_reply(s, cache_lacked_room() ? REPLY_TRY_LATER : REPLY_BAD_NUMBER);
        return entry;
    }

    if (word[0] == '<') return select_by_message_id(s, word, whole);

    if (s->current_group < 0 || !group_readable(s, s->current_group)) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return {};
    }
    int number = parse_article_number(word);
    HeldEntry entry = number > 0 ? cache_get_whole(s->current_group, number, whole) : HeldEntry();
    if (!entry) {
        send_reply(s, number > 0 && cache_lacked_room() ? REPLY_TRY_LATER : REPLY_BAD_NUMBER);
        return {};
    }
    s->current_article = number;
    return entry;
}

void cmd_article(Session* s) {
    TextBufferTrim trim(s);
    WholeFileRoom whole{lookup_room, s};
    HeldEntry entry = select_article(s, settings.overlap_io ? nullptr : &whole);
    if (!entry) return;
    if (!text_in_record(entry->header)) {
        bool sent = settings.overlap_io ? stream_article_overlapped(s, entry)
                                        : stream_article_buffered(s, entry, whole.bytes);
        entry.reset();
        if (!sent) refuse_unreadable(s);
        return;
    }
    reply_from_record(s, entry, article_status(entry.get()), false, 0, text_in_record(entry->header),
                      TEXT_TERMINATOR, TEXT_TERMINATOR_LEN, false);
}

// HEAD always answers from the record: the header part of every article lies
// in the text area. It answers from a copy, like ARTICLE.
void cmd_head(Session* s) {
    HeldEntry entry = select_article(s);
    if (!entry) return;
    reply_from_record(s, entry, number_status(HEAD_CODE, entry.get()), true, 0, header_length(entry->header),
                      ".\r\n", 3, true);
}

void cmd_body(Session* s) {
    TextBufferTrim trim(s);
    WholeFileRoom whole{lookup_room, s};
    HeldEntry entry = select_article(s, &whole);
    if (!entry) return;
    if (!text_in_record(entry->header)) {
        bool sent = stream_body(s, entry, whole.bytes);
        entry.reset();
        if (!sent) refuse_unreadable(s);
        return;
    }
    reply_from_record(s, entry, number_status(BODY_CODE, entry.get()), false, body_start(entry->header),
                      text_in_record(entry->header), TEXT_TERMINATOR, TEXT_TERMINATOR_LEN, true);
}

// STAT reports an article without sending it. Without an argument it names
// the current article and makes its number current (turning the 0 that GROUP
// leaves into the first article's number). With an argument it resolves it
// exactly like ARTICLE would, so a client asking about article 7 is told
// about article 7 and not about whichever article happens to be current.
void cmd_stat(Session* s) {
    char word[sizeof s->line];
    HeldEntry entry;
    if (first_argument(word, s->line) >= 0) {
        entry = select_article(s);
        if (!entry) return;
    } else {
        if (s->current_group < 0) {
            send_reply(s, REPLY_NOT_IN_GROUP);
            return;
        }
        entry = cache_get(s->current_group, s->current_article);
        if (!entry) {
            send_reply(s, cache_lacked_room() ? REPLY_TRY_LATER : REPLY_NO_CURRENT);
            return;
        }
        s->current_article = entry->number;
    }
    int number = entry->number;
    int group = entry->group;
    entry.reset();
    char id[MESSAGE_ID_SIZE];
    print_output(s, STAT_STATUS, number, format_message_id(id, sizeof id, group, number));
    flush_output(s);
}
