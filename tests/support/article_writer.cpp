// An independent writer and reader of the article file format for tests.
#include "tests/support/article_writer.h"

#include <sys/stat.h>
#include <utime.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Builds spool article files as the 40-byte head followed by the text, and reads them back, with
// byte-level helpers that are independent of the server's code. article_file_bytes scans the
// header lines once for value offsets, the first body byte and continuation lines, and writes them
// as little-endian fields that read_stored_article decodes at the same positions. write_article
// adds the directory and the file's mtime. The file helpers at the end are shared with the rest of
// the test support.
void put16(std::string& out, int v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Sign-extends, so the -1 that put16 writes as FF FF for an absent header reads back as -1.
int16_t get16(const std::string& s, size_t at) {
    return static_cast<int16_t>(static_cast<unsigned char>(s[at]) |
                                (static_cast<unsigned char>(s[at + 1]) << 8));
}

int32_t get32(const std::string& s, size_t at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return static_cast<int32_t>(u);
}

// key must be lowercase: only the line's characters are folded, so "Subject:" matches the key
// "subject:".
bool starts_with_nocase(const std::string& line, const char* key) {
    size_t n = std::char_traits<char>::length(key);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != key[i]) return false;
    return true;
}

}  // namespace

std::string article_text(const std::string& message_id, const std::string& headers, const std::string& body) {
    return "Message-ID: " + message_id + "\r\n" + headers + "\r\n" + body;
}

// Group 3, number 42 gives "<00030000002A@host>": four hex digits for the group, then eight for
// the number.
std::string server_message_id(int group_id, int number, const std::string& host) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "<%04X%08X@%s>", group_id, number, host.c_str());
    return buf;
}

// Offsets are counted from the start of text, not of the file. A header that is absent stays -1,
// and a repeated header keeps its last value.
std::string article_file_bytes(const std::string& text, int32_t stored_time) {
    int subject = -1, from = -1, date = -1, references = -1, ref_cont = 0;
    bool in_refs = false;
    size_t pos = 0;
    size_t body = text.size();
    // Walk the header lines, recording value offsets as a posting would.
    while (pos < text.size()) {
        // A last line without CR LF runs to the end of text; pos then passes text.size() and the
        // walk stops.
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // The empty line ends the headers: the body starts just after its CR LF. With no empty
        // line, body stays at text.size().
        if (line.empty()) {
            body = end + 2;
            break;
        }
        // Continuation lines are counted only while they directly follow References:; any other
        // line stops the count.
        bool continuation = line[0] == ' ' || line[0] == '\t';
        if (in_refs && continuation) {
            ++ref_cont;
        } else {
            in_refs = false;
        }
        // Skips spaces after the colon. In "From:  a", the value offset is pos + 7.
        auto value_at = [&](size_t keylen) {
            size_t v = keylen;
            while (v < line.size() && line[v] == ' ') ++v;
            return static_cast<int>(pos + v);
        };
        if (starts_with_nocase(line, "subject:"))
            subject = value_at(8);
        else if (starts_with_nocase(line, "from:"))
            from = value_at(5);
        else if (starts_with_nocase(line, "date:"))
            date = value_at(5);
        else if (starts_with_nocase(line, "references:")) {
            references = value_at(11);
            in_refs = true;
            ref_cont = 0;
        }
        pos = end + 2;
    }
    // One more than the number of LF characters in the body: "a\r\nb\r\n" gives 3, and an empty
    // body gives 1.
    int lines = 1;
    for (size_t i = body; i < text.size(); ++i)
        if (text[i] == '\n') ++lines;

    std::string out = "quor";
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, ref_cont);
    // 12 is the length of "Message-ID: ", the prefix that article_text puts at the very start of
    // the text.
    put16(out, 12);
    put16(out, references);
    put16(out, subject);
    put16(out, from);
    put16(out, date);
    put16(out, static_cast<int>(body));
    // Texts longer than 2048 bytes store -1 here.
    put16(out, text.size() <= 2048 ? static_cast<int>(text.size()) : -1);
    put16(out, 0);  // padding
    put32(out, lines);
    put32(out, static_cast<int32_t>(text.size()));
    put32(out, stored_time);
    return out + text;
}

// A zero mtime also stores 0 as the head's time and leaves the file's mtime at the moment of
// writing.
void write_article(const std::string& dir, int number, const std::string& text, time_t mtime) {
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + std::to_string(number);
    write_file(path, article_file_bytes(text, static_cast<int32_t>(mtime)));
    if (mtime != 0) set_mtime(path, mtime);
}

bool read_stored_article(const std::string& path, StoredHead* out) {
    if (!path_exists(path)) return false;
    std::string data = read_file(path);
    // Shorter than a head: rejected. Offsets below match the writer's layout, with 26 as padding.
    if (data.size() < 40) return false;
    out->magic = data.substr(0, 4);
    out->ref_cont_lines = get16(data, 10);
    out->msgid_offset = get16(data, 12);
    out->references_offset = get16(data, 14);
    out->subject_offset = get16(data, 16);
    out->from_offset = get16(data, 18);
    out->date_offset = get16(data, 20);
    out->body_offset = get16(data, 22);
    out->text_end = get16(data, 24);
    out->lines = get32(data, 28);
    out->bytes = get32(data, 32);
    out->stored_time = get32(data, 36);
    out->text = data.substr(40);
    return true;
}

// A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Sets both the access and the modification time. The result of utime is not checked.
void set_mtime(const std::string& path, time_t mtime) {
    struct utimbuf times;
    times.actime = mtime;
    times.modtime = mtime;
    ::utime(path.c_str(), &times);
}
