// File system services on POSIX.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

bool list_directory(const char* dir,
                    const std::function<bool(const char* name, time_t mtime, bool regular)>& visit) {
    DIR* d = opendir(dir);
    if (d == nullptr) return false;
    int dfd = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // The entry type from the directory spares a status call for what is
        // plainly not a file; the status call (of the entry itself, never of
        // a link's target) decides the rest.
        bool regular = false;
        time_t mtime = 0;
        if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                regular = true;
                mtime = st.st_mtime;
            }
        }
        if (!visit(e->d_name, mtime, regular)) break;
    }
    closedir(d);
    return true;
}

bool list_regular_files(const char* dir, const std::function<bool(const char* name, time_t mtime)>& visit) {
    return list_directory(
        dir, [&](const char* name, time_t mtime, bool regular) { return !regular || visit(name, mtime); });
}

int open_regular_descriptor(const char* path, int flags, struct stat* status) {
    // A create may open whatever already has the name: something that is
    // there and not a regular file is not even opened (opening some devices
    // acts on them). A read takes the status of what it opened instead, which
    // costs no extra call and refuses the same things.
    struct stat st;
    if ((flags & O_CREAT) != 0 && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) return -1;
    // O_NONBLOCK makes the open of a FIFO (also one that took the file's
    // place meanwhile) return at once; O_NOFOLLOW refuses a link, O_NOCTTY
    // keeps a terminal from becoming the process's. On a regular file
    // O_NONBLOCK changes nothing, so it is left set.
    int fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (status != nullptr) *status = st;
    return fd;
}

FILE* open_regular_file(const char* path, bool write) {
    int fd = open_regular_descriptor(path, write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, write ? "wb" : "rb");
    if (file == nullptr) close(fd);
    return file;
}

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }

bool open_file_status(FILE* file, long* size, time_t* mtime) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        *size = -1;
        *mtime = 0;
        return false;
    }
    *size = static_cast<long>(st.st_size);
    *mtime = st.st_mtime;
    return true;
}

int open_regular_sized(const char* path, long* size, time_t* mtime) {
    struct stat st;
    int fd = open_regular_descriptor(path, O_RDONLY, &st);
    if (fd < 0) return -1;
    *size = static_cast<long>(st.st_size);
    *mtime = st.st_mtime;
    return fd;
}

namespace {

FileVersion version_of(const struct stat& st) {
    FileVersion v;
    v.size = static_cast<long long>(st.st_size);
    v.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    v.changed_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return v;
}

}  // namespace

bool file_version(int fd, FileVersion* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *out = version_of(st);
    return true;
}

int open_regular_read(const char* path, FileVersion* version) {
    struct stat st;
    int fd = open_regular_descriptor(path, O_RDONLY, &st);
    if (fd >= 0) *version = version_of(st);
    return fd;
}

void close_descriptor(int fd) {
    if (fd >= 0) close(fd);
}

bool close_descriptor_checked(int fd) { return fd >= 0 && close(fd) == 0; }

int open_regular_write(const char* path) {
    return open_regular_descriptor(path, O_WRONLY | O_CREAT | O_TRUNC);
}

bool write_at(int fd, const WritePiece* pieces, int count, long offset) {
    struct iovec io[4];
    int n = 0;
    for (int i = 0; i < count && n < 4; ++i)
        if (pieces[i].length > 0) io[n++] = {const_cast<void*>(pieces[i].data), pieces[i].length};
    int first = 0;
    while (first < n) {
        ssize_t done = pwritev(fd, io + first, n - first, offset);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        offset += done;
        // Drops what was written: whole pieces, then part of the next.
        size_t left = static_cast<size_t>(done);
        while (first < n && left >= io[first].iov_len) left -= io[first++].iov_len;
        if (first < n) {
            io[first].iov_base = static_cast<char*>(io[first].iov_base) + left;
            io[first].iov_len -= left;
        }
    }
    return true;
}

long read_at(int fd, void* buf, size_t size, long offset) {
    return read_at_least(fd, buf, size, size, offset);
}

long read_at_least(int fd, void* buf, size_t size, size_t enough, long offset) {
    size_t got = 0;
    while (got < enough) {
        ssize_t n = pread(fd, static_cast<char*>(buf) + got, size - got, offset + static_cast<long>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

time_t file_mtime(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : 0;
}

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

bool is_regular_file(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A file without any write permission bit is read-only for the server, also
// when it runs as root (which the access check alone would let through): an
// operator protects an article by taking its write bits away.
bool file_writable(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    return access(path, W_OK) == 0;
}

bool make_directory(const char* path) { return mkdir(path, 0755) == 0; }

static void copy_out(char* buf, size_t size, const std::string& text) {
    if (size == 0) return;
    // A path that does not fit is no path: an empty result, never a cut one.
    if (text.size() >= size) {
        buf[0] = '\0';
        return;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
}

void program_path(char* buf, size_t size) {
    if (size == 0) return;
    std::vector<char> link(4096);
    ssize_t n = readlink("/proc/self/exe", link.data(), link.size() - 1);
    copy_out(buf, size, n > 0 ? std::string(link.data(), static_cast<size_t>(n)) : std::string());
}

bool current_directory(char* buf, size_t size) {
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (size > 0) buf[0] = '\0';
        return false;
    }
    std::string dir = cwd.data();
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    copy_out(buf, size, dir);
    return size > 0 && buf[0] != '\0';
}

void directory_of(char* out, size_t size, const char* path) {
    std::string full = path != nullptr ? path : "";
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (!current_directory(cwd, sizeof cwd)) {
            copy_out(out, size, "");
            return;
        }
        full = std::string(cwd) + "/" + full;
    }
    // Lexical clean-up, as a full-path conversion does: no "." or ".."
    // components and no doubled slashes; symbolic links are left alone.
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t slash = full.find('/', pos);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(pos, slash - pos);
        bool last = slash == full.size();
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // The final component is the file name unless the path ended in "/",
        // ".", or "..", which name a directory.
        if (last && !part.empty() && part != "." && part != ".." && !parts.empty()) parts.pop_back();
        pos = slash + 1;
    }
    std::string dir;
    for (const std::string& p : parts) {
        dir.push_back('/');
        dir.append(p);
    }
    copy_out(out, size, dir.empty() ? std::string(1, '/') : dir);
}

bool sync_file(int fd) { return fdatasync(fd) == 0; }
