// Copies that read only regular files, and no more of them than asked.
#include "config/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/config_file.h"

// Any failure of these checks returns -1 with errno set; a path that is not a regular file comes
// back as EINVAL, even when fstat itself succeeded.
int open_regular_file(const char* path, struct stat* st)
{
    if (!path || !st) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: opening a FIFO would otherwise wait for its writer.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    // The flag is cleared once the file is known to be regular, so later reads act as on a
    // descriptor opened without it; if F_GETFL fails, the flag stays set.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int copy_fd_replacing(int fd, uint64_t bytes, const char* to)
{
    if (fd < 0 || !to) return -1;
    FileReplacement replacement(to);
    FILE* out = replacement.open(-1);
    if (!out) return -1;
    char buf[16384];
    for (uint64_t done = 0; done < bytes;) {
        // Each read asks for at most one buffer's worth: for bytes 40000 with 32768 done, want is
        // 7232.
        size_t want = bytes - done < sizeof(buf) ? static_cast<size_t>(bytes - done) : sizeof(buf);
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        // A file that ends before `bytes` (n == 0) fails the copy, so commit is never reached with
        // a short copy.
        if (n <= 0 || fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) return -1;
        done += static_cast<uint64_t>(n);
    }
    return replacement.commit();
}

int copy_regular_file(const char* from, const char* to, uint64_t max_bytes)
{
    if (!from || !to) return -1;
    struct stat st;
    int fd = open_regular_file(from, &st);
    if (fd < 0) return -1;
    int rc = -1;
    // The size is checked before copy_fd_replacing is called, so an oversized file never reaches
    // the destination.
    if (static_cast<uint64_t>(st.st_size) > max_bytes) errno = EFBIG;
    else rc = copy_fd_replacing(fd, static_cast<uint64_t>(st.st_size), to);
    // errno is kept across close, so the caller sees the cause of the failure rather than whatever
    // close left.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}
