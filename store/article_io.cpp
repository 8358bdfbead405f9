// Article files on stdio streams, mappings and asynchronous reads. The opens
// go through the spool's article opens, which take only regular files and
// never wait on a FIFO put in an article's place.
#include "store/article_io.h"

#include <climits>
#include <cstring>

#include "platform/files.h"
#include "store/spool.h"

namespace {

bool write_all(FILE* file, const void* bytes, size_t length) {
    return std::fwrite(bytes, 1, length, file) == length;
}

}  // namespace

bool ArticleWriter::open(int group, int number, FILE** holder) {
    file_ = open_article_write(group, number);
    if (file_ == nullptr) return false;
    holder_ = holder;
    *holder_ = file_;
    return true;
}

bool ArticleWriter::write_start(const ArticleFileHeader& head, const char* text, size_t length) {
    unsigned char record[ARTICLE_RECORD_SIZE];
    encode_article_head(head, record);
    std::memcpy(record + ARTICLE_HEAD_SIZE, text, length);
    return write_all(file_, record, ARTICLE_HEAD_SIZE + length);
}

bool ArticleWriter::append(const char* bytes, size_t length) { return write_all(file_, bytes, length); }

bool ArticleWriter::rewrite_head(const ArticleFileHeader& head) {
    unsigned char record[ARTICLE_HEAD_SIZE];
    encode_article_head(head, record);
    return std::fseek(file_, 0, SEEK_SET) == 0 && write_all(file_, record, ARTICLE_HEAD_SIZE);
}

bool ArticleWriter::finish() {
    *holder_ = nullptr;
    FILE* file = file_;
    file_ = nullptr;
    return close_article_write(file);
}

bool ArticleReader::open(int group, int number, FILE** holder) {
    file_ = open_article_read(group, number);
    if (file_ == nullptr) return false;
    holder_ = holder;
    *holder_ = file_;
    // Reads go straight into the caller's buffer, which is sent from there:
    // no stdio copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    return true;
}

bool ArticleReader::seek(long offset) { return std::fseek(file_, offset, SEEK_SET) == 0; }

size_t ArticleReader::read(char* bytes, size_t length) { return std::fread(bytes, 1, length, file_); }

int ArticleReader::error() const { return std::ferror(file_); }

void ArticleReader::close() {
    std::fclose(file_);
    file_ = nullptr;
    *holder_ = nullptr;
}

ArticleReader::TextMapping::TextMapping(const ArticleReader& reader, long offset) : file_(reader.file_) {
    size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
    start_ = start > file_.size() ? file_.size() : start;
}

bool ArticleAsyncReader::open(int group, int number) {
    char path[PATH_MAX];
    return article_path(path, sizeof path, group, number) && file_.open_regular(path);
}
