// Article files: written and read on plain descriptors, or read with
// asynchronous reads. Every open takes only a regular file and never waits
// on a FIFO put in an article's place.
#include "store/article_io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "store/spool.h"

namespace {

// The most text of a long post gathered before it is written.
constexpr size_t APPEND_BUFFER = 64 * 1024;

// Whether data, the start of an article file (its head and at least the
// header part of its text), is the article record describes: its head (but
// the storing time) and the header part of its text. (Only the header part
// is compared: the record of an article just posted holds the first lines of
// its body, not always the whole text area's worth.)
bool head_matches(const unsigned char* data, const ArticleFileHeader& record) {
    unsigned char head[ARTICLE_HEAD_SIZE];
    encode_article_head(record, head);
    const size_t text = static_cast<size_t>(record.body_offset);
    // Bytes 26-27 are padding and 36-39 the storing time: neither is compared.
    return std::memcmp(data, head, 26) == 0 && std::memcmp(data + 28, head + 28, 8) == 0 &&
           std::memcmp(data + ARTICLE_HEAD_SIZE, record.text, text) == 0;
}

// Whether a file of version holds a record's whole text: head plus exactly
// record.bytes bytes, and a header part inside the text area.
bool size_fits_record(const FileVersion& version, const ArticleFileHeader& record) {
    return version.size == ARTICLE_HEAD_SIZE + static_cast<long long>(record.bytes) && record.bytes >= 0 &&
           record.body_offset >= 0 && record.body_offset <= TEXT_AREA_SIZE &&
           record.body_offset <= record.bytes;
}

// Whether the open file fd, of the given version, holds the article record
// describes. A file cut, replaced or rewritten since its head was cached
// differs in its size, its head or its header part. Costs one read of at
// most 2088 bytes, against a transfer of more than 2 KB.
bool file_holds_record(int fd, const FileVersion& version, const ArticleFileHeader& record) {
    if (!size_fits_record(version, record)) return false;
    size_t want = ARTICLE_HEAD_SIZE + static_cast<size_t>(record.body_offset);
    unsigned char data[ARTICLE_RECORD_SIZE];
    return read_at(fd, data, want, 0) == static_cast<long>(want) && head_matches(data, record);
}

bool same_version(int fd, const FileVersion& seen) {
    FileVersion now;
    return file_version(fd, &now) && now == seen;
}

}  // namespace

ArticleWriter::~ArticleWriter() { close_descriptor(fd_); }

bool ArticleWriter::open(int group, int number) {
    fd_ = open_article_write(group, number);
    end_ = 0;
    used_ = 0;
    return fd_ >= 0;
}

bool ArticleWriter::write_start(const ArticleFileHeader& head, const char* text, size_t length) {
    unsigned char record[ARTICLE_HEAD_SIZE];
    encode_article_head(head, record);
    const WritePiece pieces[2] = {{record, ARTICLE_HEAD_SIZE}, {text, length}};
    if (!write_at(fd_, pieces, 2, end_)) return false;
    end_ += static_cast<long>(ARTICLE_HEAD_SIZE + length);
    return true;
}

bool ArticleWriter::append(const char* bytes, size_t length) {
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) char[APPEND_BUFFER]);
        used_ = 0;
    }
    if (buffer_ && used_ + length <= APPEND_BUFFER) {
        std::memcpy(buffer_.get() + used_, bytes, length);
        used_ += length;
        return true;
    }
    // Too much for the buffer (or none could be had): what waits goes
    // first, then these bytes as they are.
    if (!flush()) return false;
    const WritePiece piece = {bytes, length};
    if (!write_at(fd_, &piece, 1, end_)) return false;
    end_ += static_cast<long>(length);
    return true;
}

bool ArticleWriter::flush() {
    if (used_ == 0) return true;
    const WritePiece piece = {buffer_.get(), used_};
    const bool ok = write_at(fd_, &piece, 1, end_);
    end_ += static_cast<long>(used_);
    used_ = 0;
    return ok;
}

bool ArticleWriter::rewrite_head(const ArticleFileHeader& head) {
    unsigned char record[ARTICLE_HEAD_SIZE];
    encode_article_head(head, record);
    const WritePiece piece = {record, ARTICLE_HEAD_SIZE};
    return flush() && write_at(fd_, &piece, 1, 0);
}

bool ArticleWriter::finish() {
    const bool flushed = flush();
    const int fd = fd_;
    fd_ = -1;
    return close_article_write(fd) && flushed;
}

bool ArticleReader::open(int group, int number) {
    char path[PATH_MAX];
    if (!article_path(path, sizeof path, group, number)) return false;
    fd_ = open_regular_read(path, &version_);
    if (fd_ < 0) return false;
    offset_ = 0;
    error_ = 0;
    return true;
}

// The version taken when the file was opened serves both checks: it is the
// open file's, and whatever changes the file later changes it.
bool ArticleReader::matches(const ArticleFileHeader& record) {
    return file_holds_record(fd_, version_, record);
}

bool ArticleReader::read_whole(const ArticleFileHeader& record, char* bytes) {
    if (!size_fits_record(version_, record)) return false;
    // One byte more than the file should hold is asked for: a file that grew
    // since it was opened reads longer and is refused.
    const long size = ARTICLE_HEAD_SIZE + static_cast<long>(record.bytes);
    return read_at_least(fd_, bytes, static_cast<size_t>(size) + 1, static_cast<size_t>(size), 0) == size &&
           head_matches(reinterpret_cast<const unsigned char*>(bytes), record);
}

bool ArticleReader::unchanged() const { return same_version(fd_, version_); }

bool ArticleReader::seek(long offset) {
    if (offset < 0) return false;
    offset_ = offset;
    return true;
}

size_t ArticleReader::read(char* bytes, size_t length) {
    long got = read_at(fd_, bytes, length, offset_);
    if (got < 0) {
        error_ = errno != 0 ? errno : EIO;
        return 0;
    }
    offset_ += got;
    return static_cast<size_t>(got);
}

void ArticleReader::close() {
    if (fd_ < 0) return;
    close_descriptor(fd_);
    fd_ = -1;
}

bool ArticleAsyncReader::matches(const ArticleFileHeader& record) {
    return file_version(file_.descriptor(), &version_) &&
           file_holds_record(file_.descriptor(), version_, record);
}

bool ArticleAsyncReader::unchanged() const { return same_version(file_.descriptor(), version_); }

bool ArticleAsyncReader::open(int group, int number) {
    char path[PATH_MAX];
    return article_path(path, sizeof path, group, number) && file_.open_regular(path);
}
