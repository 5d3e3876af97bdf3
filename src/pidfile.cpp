/*
 * Writes the process id to a pid file and removes it, and keeps one process-wide flag saying
 * whether that file was already there at start-up. The flag is meaningful only when
 * note_pid_file_at_start runs before PidfileCreate writes the file.
 */
#include "pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/Logging.h"

namespace {

std::atomic<bool> g_existed_at_start{false};

} // namespace

void note_pid_file_at_start(const char* path)
{
    struct stat st;
    // A null path counts as absent. lstat reports a symbolic link itself, so even a dangling link
    // counts as present.
    g_existed_at_start.store(path && lstat(path, &st) == 0);
}

bool pid_file_existed_at_start() { return g_existed_at_start.load(); }

int PidfileCreate(const char* path)
{
    char text[16] = {};
    int len = snprintf(text, sizeof(text), "%lu\n", static_cast<unsigned long>(getpid()));
    // O_TRUNC drops an older id before the new one is written. O_NOFOLLOW makes open fail when the
    // path is a symbolic link.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ERROR << " unable to set pidfile " << path << ":" << strerror(errno);
        return -1;
    }
    ssize_t written = write(fd, text, static_cast<size_t>(len));
    if (written < 0) {
        LOG_ERROR << "unable to write pidfile: " << strerror(errno);
        close(fd);
        return -1;
    }
    // A short write leaves an incomplete id in the file, so it fails like a write error.
    if (written != len) {
        LOG_ERROR << "unable to write pidfile: wrote " << written << " of " << len << " bytes.";
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

void PidfileRemove(const char* path)
{
    if (path) unlink(path);
}
