// Writes article files in the spool's on-disk format, independently of the
// server's own code, so that a format error on either side shows in tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The stored text of an article: "Message-ID: <id>\r\n", the header lines,
// an empty line, the body. Every line ends in CR LF.
std::string article_text(const std::string& message_id, const std::string& headers, const std::string& body);

// The Message-ID the server gives article number of a group with group_id.
std::string server_message_id(int group_id, int number, const std::string& host);

// The bytes of an article file for text: the 40-byte head (offsets computed
// from the text the way POST records them) followed by the text.
std::string article_file_bytes(const std::string& text, int32_t stored_time = 0);

// Writes <dir>/<number> with those bytes; sets the file's mtime to mtime when
// it is not 0. Creates dir if missing.
void write_article(const std::string& dir, int number, const std::string& text, time_t mtime = 0);

// Decoded head of an article file, for checking files the server wrote.
struct StoredHead {
    std::string magic;
    int16_t ref_cont_lines, msgid_offset, references_offset, subject_offset, from_offset, date_offset,
        body_offset, text_end;
    int32_t lines, bytes, stored_time;
    std::string text;  // everything after the head
};
bool read_stored_article(const std::string& path, StoredHead* out);

// Helpers for files.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool path_exists(const std::string& path);
void set_mtime(const std::string& path, time_t mtime);
