#pragma once

// Copies from files outside the box's control (a USB disk, an upload): only
// regular files are read, and no more of them than they held when opened.

#include <sys/stat.h>

#include <cstdint>

// Opens a file for reading only when it is a regular file, its status in
// *st: a FIFO, a device or a socket (a symbolic link to one as well) is
// refused without waiting for a writer. The descriptor, or -1 (errno
// EINVAL when the file is not regular).
int open_regular_file(const char* path, struct stat* st);

// Copies the regular file `from` onto `to` through a FileReplacement, so
// `to` holds its old content or the whole copy, never part of it. At most
// the size `from` had when opened is copied; a file larger than max_bytes
// is refused (errno EFBIG) before anything is written. 0, or -1 (then `to`
// is unchanged).
int copy_regular_file(const char* from, const char* to, uint64_t max_bytes);
// The same from an open descriptor: its first `bytes` bytes.
int copy_fd_replacing(int fd, uint64_t bytes, const char* to);
