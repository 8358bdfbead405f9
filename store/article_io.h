// Reading and writing article files. Everything that puts bytes into an
// article file or takes them out for a client goes through here: POST writes
// with ArticleWriter, and ARTICLE and BODY send long texts with
// ArticleReader (the whole file in one read, or block by block) or
// ArticleAsyncReader (overlapped reads).
//
// Each reader and writer owns its file: its destructor closes a file still
// open, so a session that ends mid-transfer (disconnect unwinds the stack)
// closes the file on the way out. None of them is copied.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "platform/async_read.h"
#include "platform/files.h"
#include "store/article_file.h"

// A new article file: the head and the first text, then the rest of a long
// text, then the head again with the final counts; flushed to the disk on
// finish. Each step returns false when its write failed. Written on a plain
// descriptor: the head and the first text with one write, the rest of a long
// text gathered in a buffer of its own and written in large pieces.
class ArticleWriter {
public:
    ArticleWriter() = default;
    ArticleWriter(const ArticleWriter&) = delete;
    ArticleWriter& operator=(const ArticleWriter&) = delete;
    // Closes a file that was not finished, without flushing it to the disk.
    ~ArticleWriter();
    // Creates (or truncates) the file of group's article number; false when
    // it cannot, and then nothing else is to be called.
    bool open(int group, int number);
    // The head and the text that is in the record's text area.
    bool write_start(const ArticleFileHeader& head, const char* text, size_t length);
    // More text behind what was written.
    bool append(const char* bytes, size_t length);
    // Writes the head again (a long text's final lines and bytes).
    bool rewrite_head(const ArticleFileHeader& head);
    // Flushes the file to the disk and closes it; false when any of it failed
    // (a full disk often shows only here).
    bool finish();

private:
    // Writes what waits in the buffer behind what was written.
    bool flush();

    int fd_ = -1;
    long end_ = 0;  // bytes of the file written so far
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;  // bytes waiting in buffer_
};

// A stored article's file, read on a plain descriptor (no stream buffer):
// either whole with read_whole, or its text block by block from an offset
// on with read.
class ArticleReader {
public:
    ArticleReader() = default;
    ArticleReader(const ArticleReader&) = delete;
    ArticleReader& operator=(const ArticleReader&) = delete;
    ~ArticleReader() { close(); }
    // Opens the file of group's article number; false when there is no such
    // regular file (it may have been removed since its head was cached).
    bool open(int group, int number);
    // Whether the open file is still the article record describes: its size,
    // its head (but the storing time, which the record takes from the file's
    // modification time) and the text the record holds. Remembers the file's
    // version for unchanged.
    bool matches(const ArticleFileHeader& record);
    // The whole file, head and text, read into bytes (room for
    // ARTICLE_HEAD_SIZE + record.bytes + 1) with one read, and checked as
    // matches checks it, but from the bytes read: false when the file is not
    // the article record describes (nor exactly as long). The text then lies
    // at bytes + ARTICLE_HEAD_SIZE. Remembers the version for unchanged.
    bool read_whole(const ArticleFileHeader& record, char* bytes);
    // Whether the file's size and change times are still those matches saw.
    bool unchanged() const;
    // Places the next read at offset bytes from the start of the file.
    bool seek(long offset);
    // Reads up to length bytes; fewer at the end of the file or on an error.
    size_t read(char* bytes, size_t length);
    // The error of the last failed read (0 when no read failed).
    int error() const { return error_; }
    // Closes the file (nothing when none is open).
    void close();

private:
    int fd_ = -1;
    long offset_ = 0;
    int error_ = 0;
    FileVersion version_;
};

// Overlapped reads of an article file: one read in flight while the caller
// sends the block before it. The destructor waits for (or cancels) a read in
// flight, so the buffer it writes into may go away right after.
class ArticleAsyncReader {
public:
    // Opens the file of group's article number, only when it is a regular
    // file; false otherwise.
    bool open(int group, int number);
    bool is_open() const { return file_.is_open(); }
    // As ArticleReader's.
    bool matches(const ArticleFileHeader& record);
    bool unchanged() const;
    // Starts reading up to length bytes at offset; false if it could not start.
    bool start(char* bytes, size_t length, long offset) { return file_.start(bytes, length, offset); }
    // Waits for the read in flight: bytes read (0 at the end), or -1 on error.
    long wait() { return file_.wait(); }
    void close() { file_.close(); }

private:
    AsyncFile file_;
    FileVersion version_;
};
