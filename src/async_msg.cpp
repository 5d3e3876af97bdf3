#include "async_msg.h"

#include <unistd.h>

#include <cstring>

#include "log/Logging.h"

int async_send_msg(int fd, AsyncIPCMsg msg)
{
    if (fd <= 2) {
        LOG_DEBUG << " async_send_msg wrong fd " << fd;
        return -1;
    }
    LOG_DEBUG << " async_send_msg fd " << fd;
    uint64_t value = 0;
    memcpy(&value, &msg, sizeof(value));
    ssize_t written = write(fd, &value, sizeof(value));
    if (written != static_cast<ssize_t>(sizeof(value))) {
        LOG_ERROR << " async write failed " << written;
        return -1;
    }
    LOG_DEBUG << " async write ok " << sizeof(value);
    return 0;
}
