/*
 * Sends and reads fixed 8-byte command messages over a pipe. async_channel_open makes the pipe.
 * async_send_msg packs a message's id and delay into one 64-bit value and writes it without
 * waiting, and async_channel_read rebuilds that value and splits it back.
 */
#include "async_msg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

#include "log/Logging.h"

int async_send_msg(int fd, AsyncIPCMsg msg)
{
    if (fd <= 2) {
        LOG_DEBUG << " async_send_msg wrong fd " << fd;
        return -1;
    }
    LOG_DEBUG << " async_send_msg fd " << fd;
    // The id in the low word, the delay in the high one.
    uint64_t value = msg.id | static_cast<uint64_t>(msg.delay) << 32;
    ssize_t written = write(fd, &value, sizeof(value));
    if (written != static_cast<ssize_t>(sizeof(value))) {
        LOG_ERROR << " async write failed " << written;
        return -1;
    }
    LOG_DEBUG << " async write ok " << sizeof(value);
    return 0;
}

int async_channel_open(int* read_fd, int* write_fd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // F_SETFL changes only the status flags, so the close-on-exec flag that pipe2 set on the write
    // end stays.
    if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    *read_fd = fds[0];
    *write_fd = fds[1];
    return 0;
}

int async_channel_read(int read_fd, AsyncIPCMsg* msg)
{
    uint64_t value = 0;
    size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(&value);
    // Short reads are joined until all 8 bytes are in, and an interrupted read retries; an end of
    // file in the middle of a value drops the partial bytes and returns 0.
    while (have < sizeof(value)) {
        ssize_t got = read(read_fd, bytes + have, sizeof(value) - have);
        if (got > 0) {
            have += static_cast<size_t>(got);
        } else if (got == 0) {
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    msg->id = static_cast<uint32_t>(value);
    msg->delay = static_cast<uint32_t>(value >> 32);
    return 1;
}
