// ARTICLE, HEAD, BODY and STAT: handing out stored articles.
//
// An article is always reached through the header cache, which yields a held
// entry whose record carries the head fields and the first up to 2048 bytes
// of the text. A text that fits the record is sent from memory; a longer one
// is streamed from the file in blocks of out_buff_size bytes, either with
// plain buffered reads or (ARTICLE with overlap_io) with asynchronous reads
// that fetch the next block while the previous one is being sent. The text
// goes out exactly as stored: dot-stuffing and CR LF are already in it.
#include "commands/commands.h"

#include <alloca.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/reading_formats.h"
#include "connection/access.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "platform/async_read.h"
#include "server/settings.h"
#include "server/state.h"
#include "server/trace.h"
#include "store/header_cache.h"
#include "store/spool.h"

namespace {

// The record's offsets come from a file on disk. The store checks them when
// it loads a head, but nothing here may send bytes outside what the record
// really holds, so every offset is bounded again before use.

// Length of the whole text when it lies in the record, else 0 (stream it).
int text_in_record(const ArticleFileHeader& h)
{
    return (h.text_end > 0 && h.text_end <= TEXT_AREA_SIZE) ? h.text_end : 0;
}

// How many leading text bytes of the record are real article bytes.
int record_limit(const ArticleFileHeader& h)
{
    int in_record = text_in_record(h);
    return in_record ? in_record : TEXT_AREA_SIZE;
}

// Offset of the first body byte, kept inside the record's real bytes.
int body_start(const ArticleFileHeader& h)
{
    return std::clamp<int>(h.body_offset, 0, record_limit(h));
}

// Length of the header lines without the empty line that ends them.
int header_length(const ArticleFileHeader& h)
{
    return std::max(body_start(h) - 2, 0);
}

unsigned group_id_of(int group)
{
    return static_cast<unsigned>(group_table[group].group_id);
}

// Bytes per millisecond for the end-of-transfer traces; a transfer that took
// under a millisecond is counted as one, so the value stays finite.
double transfer_rate(int bytes, int start_ms)
{
    int elapsed = trace_clock() - start_ms;
    return static_cast<double>(bytes) / std::max(elapsed, 1);
}

// An article number argument: an optional sign and digits, reading stops at
// the first other character, no digits gives 0. Values beyond int are pinned
// to its limits (they name no article either way).
int parse_article_number(const char* word)
{
    long long value = strtoll(word, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Ends the session after a failed read of an article file: the file is
// closed and the entry released before disconnect unwinds the session.
[[noreturn]] void abandon_transfer(Session* s)
{
    if (s->open_file) {
        fclose(s->open_file);
        s->open_file = nullptr;
    }
    cache_release(s->cache_entry);
    s->cache_entry = nullptr;
    disconnect(s);
}

// Opens the article file for buffered streaming at offset, recording it in
// open_file so that disconnect closes it. A file removed since its head was
// cached ends the command like a read error.
FILE* open_for_streaming(Session* s, const CacheEntry* entry, long offset)
{
    FILE* file = open_article_read(entry->group, entry->number);
    if (!file) {
        if (settings.show_debug)
            trace_line("[%3d:%8d] file-open-error\n", last_octet(s->client_addr), trace_clock());
        abandon_transfer(s);
    }
    s->open_file = file;
    // Reads go straight into out_buf, which is sent from there: no stdio copy.
    setvbuf(file, nullptr, _IONBF, 0);
    if (fseek(file, offset, SEEK_SET) != 0)
        abandon_transfer(s);
    return file;
}

void close_streamed_file(Session* s)
{
    fclose(s->open_file);
    s->open_file = nullptr;
}

// Sends the last block and the terminator: together when the five bytes fit
// behind the data in the buffer, else as two sends.
void send_final_block(Session* s, char* block, size_t used)
{
    if (used + TEXT_TERMINATOR_LEN <= static_cast<size_t>(s->out_buff_size)) {
        memcpy(block + used, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
        send_block(s, block, used + TEXT_TERMINATOR_LEN);
    } else {
        send_block(s, block, used);
        send_block(s, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
    }
}

// Formats ARTICLE's status and Path lines at the start of block; its length.
size_t format_article_status(Session* s, char* block, const CacheEntry* entry)
{
    int n = snprintf(block, s->out_buff_size, ARTICLE_STATUS, entry->number,
                     group_id_of(entry->group), static_cast<unsigned>(entry->number),
                     host_name, host_name);
    return static_cast<size_t>(std::clamp(n, 0, s->out_buff_size - 1));
}

// ARTICLE of a long text with buffered reads. out_buf is empty between
// commands and serves as the read buffer; each full buffer is one send, the
// first carrying the status line in front of the text.
void stream_article_buffered(Session* s, const CacheEntry* entry)
{
    const size_t size = s->out_buff_size;
    size_t h = format_article_status(s, s->out_buf, entry);
    int start_ms = 0;
    if (settings.show_debug) {
        start_ms = trace_clock();
        trace_line("[%3d:%8d] read-file %d %d %d\n", last_octet(s->client_addr), start_ms,
                   entry->group, entry->number, entry->header.bytes);
    }
    FILE* file = open_for_streaming(s, entry, ARTICLE_HEAD_SIZE);
    if (s->io_priority != s->local_priority)
        set_priority(s->io_priority);

    size_t want = size - h;
    size_t got = fread(s->out_buf + h, 1, want, file);
    while (got == want) {
        send_block(s, s->out_buf, h + got);
        h = 0;
        want = size;
        got = fread(s->out_buf, 1, want, file);
    }
    if (ferror(file)) {
        if (settings.show_debug)
            trace_line("[%3d:%8d] read-file-error %d\n", last_octet(s->client_addr), trace_clock(),
                       ferror(file));
        abandon_transfer(s);
    }
    send_final_block(s, s->out_buf, h + got);
    close_streamed_file(s);
    if (settings.show_debug)
        trace_line("[%3d:%8d] read-file-end %f\n", last_octet(s->client_addr), trace_clock(),
                   transfer_rate(entry->header.bytes, start_ms));
    if (s->local_priority != s->io_priority)
        set_priority(s->local_priority);
}

// ARTICLE of a long text with asynchronous reads: while one block is being
// sent, the next is read into the other. The blocks are out_buf and one more
// of the same size on this thread's stack (the session's stack is sized for
// it when overlap_io is set). The blocks and sizes sent are those of the
// buffered path.
void stream_article_overlapped(Session* s, const CacheEntry* entry)
{
    const size_t size = s->out_buff_size;
    char* blocks[2] = {s->out_buf, static_cast<char*>(alloca(size))};
    // Declared after the blocks: if a send ends the session, unwinding
    // destroys the file first, and its destructor waits for (or cancels) the
    // read in flight before the block it writes into goes away.
    AsyncFile file;

    int current = 0;
    size_t h = format_article_status(s, blocks[0], entry);
    int start_ms = 0;
    if (settings.show_debug) {
        start_ms = trace_clock();
        trace_line("[%3d:%8d] oread-file %d %d %d\n", last_octet(s->client_addr), start_ms,
                   entry->group, entry->number, entry->header.bytes);
    }
    char path[1024];
    if (!article_path(path, sizeof path, entry->group, entry->number) || !file.open(path)) {
        if (settings.show_debug)
            trace_line("[%3d:%8d] file-open-error\n", last_octet(s->client_addr), trace_clock());
    }

    long offset = ARTICLE_HEAD_SIZE;
    size_t asked = size - h;
    bool started = file.is_open() && file.start(blocks[0] + h, asked, offset);
    if (s->io_priority != s->local_priority)
        set_priority(s->io_priority);
    long got = started ? file.wait() : -1;
    while (got >= 0 && static_cast<size_t>(got) == asked) {
        offset += got;
        asked = size;
        started = file.start(blocks[1 - current], asked, offset);
        send_block(s, blocks[current], size);
        current = 1 - current;
        h = 0;
        got = started ? file.wait() : -1;
    }
    if (got < 0) {
        if (settings.show_debug)
            trace_line("[%3d:%8d] read-file-error\n", last_octet(s->client_addr), trace_clock());
        file.close();
        abandon_transfer(s);
    }
    send_final_block(s, blocks[current], h + static_cast<size_t>(got));
    file.close();
    if (settings.show_debug)
        trace_line("[%3d:%8d] oread-file-end %f\n", last_octet(s->client_addr), trace_clock(),
                   transfer_rate(entry->header.bytes, start_ms));
    if (s->local_priority != s->io_priority)
        set_priority(s->local_priority);
}

// BODY of a long text: the status line leaves first, then the body from the
// file in full buffers, then the terminator on its own.
void stream_body(Session* s, const CacheEntry* entry)
{
    const size_t size = s->out_buff_size;
    int start_ms = 0;
    if (settings.show_debug) {
        start_ms = trace_clock();
        trace_line("[%3d:%8d] read-file %d %d %d\n", last_octet(s->client_addr), start_ms,
                   entry->group, entry->number, entry->header.bytes);
    }
    FILE* file = open_for_streaming(s, entry, ARTICLE_HEAD_SIZE + body_start(entry->header));
    flush_output(s);

    size_t got = fread(s->out_buf, 1, size, file);
    while (got == size) {
        send_block(s, s->out_buf, got);
        got = fread(s->out_buf, 1, size, file);
    }
    if (ferror(file))
        abandon_transfer(s);
    send_block(s, s->out_buf, got);
    send_block(s, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
    close_streamed_file(s);
    if (settings.show_debug)
        trace_line("[%3d:%8d] read-file-end %f\n", last_octet(s->client_addr), trace_clock(),
                   transfer_rate(entry->header.bytes, start_ms));
}

// Gives back the entry the command held.
void finish(Session* s)
{
    cache_release(s->cache_entry);
    s->cache_entry = nullptr;
}

}  // namespace

// Resolves the article a reading command names: none (the current article),
// a Message-ID (any host part; current article unchanged) or a number in the
// selected group (which becomes the current article). Returns the entry held
// and recorded in cache_entry, or null after the error reply was sent.
CacheEntry* select_article(Session* s)
{
    char word[sizeof s->line];
    s->cache_entry = nullptr;

    if (first_argument(word, s->line) < 0) {
        // The current article; no access check, and a current_article of 0
        // stays 0 even though it resolved to the first article.
        if (s->current_group < 0) {
            send_reply(s, REPLY_NOT_IN_GROUP);
            return nullptr;
        }
        CacheEntry* entry = cache_get(s->current_group, s->current_article);
        if (!entry) {
            send_reply(s, REPLY_BAD_NUMBER);
            return nullptr;
        }
        s->cache_entry = entry;
        return entry;
    }

    if (word[0] == '<') {
        // Access is checked before anything about the article is looked
        // at: a client that may not read the group gets the same 412 for
        // every number, so it learns neither which articles exist there nor
        // where the group's numbers run.
        int group, number;
        message_id_group(word, &group, &number);
        if (group < 0) {
            send_reply(s, REPLY_NO_SUCH_ARTICLE);
            return nullptr;
        }
        if (!group_readable(s, group)) {
            send_reply(s, REPLY_NOT_IN_GROUP);
            return nullptr;
        }
        parse_message_id(word, &group, &number);
        CacheEntry* entry = group >= 0 ? cache_get(group, number) : nullptr;
        if (!entry) {
            send_reply(s, REPLY_NO_SUCH_ARTICLE);
            return nullptr;
        }
        s->cache_entry = entry;
        return entry;
    }

    if (s->current_group < 0 || !group_readable(s, s->current_group)) {
        send_reply(s, REPLY_NOT_IN_GROUP);
        return nullptr;
    }
    int number = parse_article_number(word);
    CacheEntry* entry = number > 0 ? cache_get(s->current_group, number) : nullptr;
    if (!entry) {
        send_reply(s, REPLY_BAD_NUMBER);
        return nullptr;
    }
    s->cache_entry = entry;
    s->current_article = number;
    return entry;
}

void cmd_article(Session* s)
{
    CacheEntry* entry = select_article(s);
    if (!entry)
        return;
    const ArticleFileHeader& h = entry->header;
    if (int length = text_in_record(h)) {
        print_output(s, ARTICLE_STATUS, entry->number, group_id_of(entry->group),
                     static_cast<unsigned>(entry->number), host_name, host_name);
        append_output(s, h.text, length);
        append_output(s, TEXT_TERMINATOR, TEXT_TERMINATOR_LEN);
        flush_output(s);
    } else if (settings.overlap_io) {
        stream_article_overlapped(s, entry);
    } else {
        stream_article_buffered(s, entry);
    }
    finish(s);
}

// HEAD always answers from the record: the header part of every article lies
// in the text area.
void cmd_head(Session* s)
{
    CacheEntry* entry = select_article(s);
    if (!entry)
        return;
    print_output(s, HEAD_STATUS, entry->number, group_id_of(entry->group),
                 static_cast<unsigned>(entry->number), host_name);
    print_output(s, PATH_LINE, host_name);
    append_output(s, entry->header.text, header_length(entry->header));
    print_output(s, ".\r\n");
    flush_output(s);
    finish(s);
}

void cmd_body(Session* s)
{
    CacheEntry* entry = select_article(s);
    if (!entry)
        return;
    const ArticleFileHeader& h = entry->header;
    print_output(s, BODY_STATUS, entry->number, group_id_of(entry->group),
                 static_cast<unsigned>(entry->number), host_name);
    if (int length = text_in_record(h)) {
        int start = body_start(h);
        append_output(s, h.text + start, length - start);
        print_output(s, TEXT_TERMINATOR);
        flush_output(s);
    } else {
        stream_body(s, entry);
    }
    finish(s);
}

// STAT reports an article without sending it. Without an argument it names
// the current article and makes its number current (turning the 0 that GROUP
// leaves into the first article's number). With an argument it resolves it
// exactly like ARTICLE would, so a client asking about article 7 is told
// about article 7 and not about whichever article happens to be current.
void cmd_stat(Session* s)
{
    char word[sizeof s->line];
    CacheEntry* entry;
    if (first_argument(word, s->line) >= 0) {
        entry = select_article(s);
        if (!entry)
            return;
    } else {
        if (s->current_group < 0) {
            send_reply(s, REPLY_NOT_IN_GROUP);
            return;
        }
        entry = cache_get(s->current_group, s->current_article);
        if (!entry) {
            send_reply(s, REPLY_NO_CURRENT);
            return;
        }
        s->current_article = entry->number;
    }
    int number = entry->number;
    int group = entry->group;
    cache_release(entry);
    s->cache_entry = nullptr;
    print_output(s, STAT_STATUS, number, group_id_of(group), static_cast<unsigned>(number),
                 host_name);
    flush_output(s);
}
