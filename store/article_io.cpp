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

// Whether the open file fd holds the article record describes, with the
// file's version. A file cut, replaced or rewritten since its head was cached
// differs in its size, its head or its header part. (Only the header part of
// the text is compared: the record of an article just posted holds the first
// lines of its body, not always the whole text area's worth.) Costs a status
// call and one read of at most 2088 bytes, against a transfer of more than
// 2 KB.
bool file_holds_record(int fd, const ArticleFileHeader& record, FileVersion* version) {
    if (!file_version(fd, version) ||
        version->size != ARTICLE_HEAD_SIZE + static_cast<long long>(record.bytes))
        return false;
    if (record.body_offset < 0 || record.body_offset > TEXT_AREA_SIZE) return false;
    size_t want = ARTICLE_HEAD_SIZE + static_cast<size_t>(record.body_offset);
    unsigned char data[ARTICLE_RECORD_SIZE];
    if (read_at(fd, data, want, 0) != static_cast<long>(want)) return false;
    unsigned char head[ARTICLE_HEAD_SIZE];
    encode_article_head(record, head);
    // Bytes 26-27 are padding and 36-39 the storing time: neither is compared.
    return std::memcmp(data, head, 26) == 0 && std::memcmp(data + 28, head + 28, 8) == 0 &&
           std::memcmp(data + ARTICLE_HEAD_SIZE, record.text, want - ARTICLE_HEAD_SIZE) == 0;
}

bool same_version(int fd, const FileVersion& seen) {
    FileVersion now;
    return file_version(fd, &now) && now == seen;
}

bool check_piece(void* check, const char* piece, size_t length) {
    return static_cast<TextCheck*>(check)->add(piece, length);
}

}  // namespace

ArticleWriter::~ArticleWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

bool ArticleWriter::open(int group, int number) {
    file_ = open_article_write(group, number);
    return file_ != nullptr;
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
    FILE* file = file_;
    file_ = nullptr;
    return close_article_write(file);
}

bool ArticleReader::open(int group, int number) {
    file_ = open_article_read(group, number);
    if (file_ == nullptr) return false;
    // Reads go straight into the caller's buffer, which is sent from there:
    // no stdio copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    return true;
}

bool ArticleReader::matches(const ArticleFileHeader& record) {
    return file_holds_record(fileno(file_), record, &version_);
}

bool ArticleReader::unchanged() const { return same_version(fileno(file_), version_); }

bool ArticleReader::seek(long offset) { return std::fseek(file_, offset, SEEK_SET) == 0; }

size_t ArticleReader::read(char* bytes, size_t length) { return std::fread(bytes, 1, length, file_); }

int ArticleReader::error() const { return std::ferror(file_); }

void ArticleReader::close() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
}

ArticleReader::TextMapping::TextMapping(const ArticleReader& reader, long offset) : file_(reader.file_) {
    size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
    start_ = start > file_.size() ? file_.size() : start;
}

bool ArticleReader::TextMapping::check(TextCheck& check) const {
    return file_.visit_bytes(start_, size(), check_piece, &check);
}

bool ArticleAsyncReader::matches(const ArticleFileHeader& record) {
    return file_holds_record(file_.descriptor(), record, &version_);
}

bool ArticleAsyncReader::unchanged() const { return same_version(file_.descriptor(), version_); }

bool ArticleAsyncReader::open(int group, int number) {
    char path[PATH_MAX];
    return article_path(path, sizeof path, group, number) && file_.open_regular(path);
}
