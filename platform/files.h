// File system services: directory enumeration, file status, paths.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <functional>

// Calls visit(name, last_write_time) for every regular file of directory dir
// (not followed through symbolic links: directories, FIFOs, sockets, devices
// and links are left out); visit returns false to stop early. Returns false
// when the directory cannot be enumerated.
bool list_regular_files(const char* dir, const std::function<bool(const char* name, time_t mtime)>& visit);
// Calls visit(name, last_write_time, regular) for every entry of directory
// dir but "." and "..": regular is true for a regular file (mtime then its
// last write), false for anything else (a directory, FIFO, socket, device or
// symbolic link; mtime 0). Stops early when visit returns false. Returns
// false when the directory cannot be enumerated.
bool list_directory(const char* dir,
                    const std::function<bool(const char* name, time_t mtime, bool regular)>& visit);

// Opens path for binary reading, or (write) creates or truncates it for
// binary writing, only when it is a regular file and not a symbolic link;
// null otherwise. The open never waits for a peer: a FIFO, socket or device
// put in the file's place is refused instead of blocking the caller.
FILE* open_regular_file(const char* path, bool write);
// The same as a descriptor opened with flags (O_RDONLY, or O_WRONLY with
// O_CREAT and O_TRUNC); -1 when path is not a regular file. status, when
// given, receives the open file's status.
int open_regular_descriptor(const char* path, int flags, struct stat* status = nullptr);

// A write beyond the process's file-size limit fails with an error instead
// of ending the process by signal.
void ignore_file_size_signal();

// Size and modification time of an open file, from one status call; false
// (and -1, 0) when it cannot be examined.
bool open_file_status(FILE* file, long* size, time_t* mtime);

// Opens path for reading as open_regular_descriptor does, with the open
// file's size and modification time from the status call the open makes
// anyway; -1 when path is not a regular file.
int open_regular_sized(const char* path, long* size, time_t* mtime);

// What shows that an open file changed: its size and the times of its last
// data and status changes, to the nanosecond.
struct FileVersion {
    long long size = -1;
    long long modified_ns = 0;
    long long changed_ns = 0;
    bool operator==(const FileVersion&) const = default;
};
// The version of the open file fd; false when it cannot be examined.
bool file_version(int fd, FileVersion* out);
// Opens path for reading as open_regular_descriptor does, with the open
// file's version from the status call the open makes anyway; -1 when path is
// not a regular file.
int open_regular_read(const char* path, FileVersion* version);
// Closes a descriptor (nothing for -1).
void close_descriptor(int fd);
// Closes a descriptor; false when the close reported an error.
bool close_descriptor_checked(int fd);
// Creates (or truncates) path for writing as open_regular_descriptor does
// (O_WRONLY, O_CREAT, O_TRUNC); -1 when it cannot or something that is not
// a regular file has the name.
int open_regular_write(const char* path);
// Writes the pieces (count of them, at most 4) at offset of the open file fd
// with one system call where it takes them all, retrying short writes:
// false on an error.
struct WritePiece {
    const void* data;
    size_t length;
};
bool write_at(int fd, const WritePiece* pieces, int count, long offset);
// Reads up to size bytes at offset of the open file fd, retrying short
// reads: the count read (fewer only at the end of the file), or -1.
long read_at(int fd, void* buf, size_t size, long offset);
// The same, but a read that brings at least enough (<= size) bytes is taken
// as it is:
// asked for more than enough to see whether a file ends where it should, a
// file that does costs one read instead of a second one that finds its end.
long read_at_least(int fd, void* buf, size_t size, size_t enough, long offset);

// Modification time of path, or 0 when it cannot be examined.
time_t file_mtime(const char* path);
bool file_exists(const char* path);
// True when path itself (not a link's target) is a regular file.
bool is_regular_file(const char* path);
bool file_writable(const char* path);
bool make_directory(const char* path);
// Forces the file's written data to the disk; false on failure.
bool sync_file(int fd);

// The program file's own full path ("" when unknown).
void program_path(char* buf, size_t size);

// The current directory, without a trailing "/" (except for "/" itself).
bool current_directory(char* buf, size_t size);

// The directory part of path made absolute, without a trailing "/" (the
// settings file's directory becomes the default spool root).
void directory_of(char* out, size_t size, const char* path);
