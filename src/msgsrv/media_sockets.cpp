#include "msgsrv/media_sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include "evpp/sockets.h"
#include "log/Logging.h"
#include "mirror_ctrl.h"
#include "netutil/netutil.h"

namespace {

constexpr int kLastPort = 65535;
constexpr int kReceiverBuffer = 1024 * 1024;
constexpr int kSenderBuffer = 512 * 1024;

} // namespace

int open_media_sockets(MediaSocketPool& pool, int count, bool multishow_receiver)
{
    const int buffer = multishow_receiver ? kReceiverBuffer : kSenderBuffer;
    for (int port = kMediaPortBase; static_cast<int>(pool.size()) < count && port <= kLastPort; ++port) {
        int fd = evpp::sock::CreateUDPServer(port);
        if (fd < 0) continue;
        hh_setReceiveBufferTo(fd, buffer);
        pool.emplace_back(port, fd);
    }
    // One line for the pool, whose sockets are all set alike: the settings
    // may make it larger than any burst of lines from one place.
    if (!pool.empty())
        LOG_DEBUG << " getReceiveBufferSize " << getReceiveBufferSize(pool.front().second) << ", " << pool.size()
                  << " media sockets from port " << pool.front().first;
    if (static_cast<int>(pool.size()) < count)
        LOG_ERROR << " media ports up to " << kLastPort << " give " << pool.size() << " sockets of " << count;
    return static_cast<int>(pool.size());
}

void close_media_sockets(MediaSocketPool& pool)
{
    for (const auto& entry : pool)
        if (entry.second >= 0) ::close(entry.second);
    pool.clear();
}

int open_audio_socket(CMirrorCtrl& ctx)
{
    int fd = evpp::sock::CreateUDPServer(kAudioPort);
    if (fd <= 0) {
        LOG_ERROR << " audio socket on " << kAudioPort << " not made";
        return -1;
    }
    ctx.audio_udp_sock[0] = kAudioPort;
    ctx.audio_udp_sock[1] = fd;
    return 0;
}

void drain_socket(int fd)
{
    char datagram[2048];
    // Bounded: a sender flooding the port cannot hold the loop here.
    for (int i = 0; i < 4096; ++i)
        if (::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) < 0) return;
}
