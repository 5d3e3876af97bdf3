/*
 * Sends a box's state and media units to a multicast group under one random sender id. open builds
 * the socket and a thread with no descriptor that resends the state every kStatePeriodMs. Video
 * and audio each pass through their own FecEncoder under their own mutex, so the two kinds may be
 * sent at once. Every datagram goes out through send_datagram, which keeps the atomic counts that
 * stats reads.
 */
#include "multicast/multicast_sender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "multicast/multicast_socket.h"

using namespace multicast_wire;

std::unique_ptr<MulticastSender> MulticastSender::open(const char* netif, const char* group, uint16_t port,
                                                       const State& state, int* error)
{
    const int fd = multicast_send_socket(netif, group, port);
    if (fd < 0) {
        // fd holds multicast_send_socket's code, -1 or -3.
        if (error) *error = fd;
        return nullptr;
    }
    std::unique_ptr<MulticastSender> sender(new MulticastSender(fd, state));
    if (!sender->thread_.start("mcastsend", -1, std::chrono::milliseconds(kStatePeriodMs), nullptr,
                               [s = sender.get()] { s->send_state(); })) {
        // Returning here destroys the sender, and its destructor closes the socket.
        if (error) *error = -3;
        return nullptr;
    }
    // The first state goes out at once rather than a period later.
    sender->send_state();
    return sender;
}

MulticastSender::MulticastSender(int fd, const State& state)
    : fd_(fd),
      sender_(std::random_device{}()),
      state_(state),
      video_(kFecKindVideo, kSliceSize),
      audio_(kFecKindAudio, kSliceSize)
{
}

MulticastSender::~MulticastSender()
{
    // The thread is stopped before the socket is closed, so send_state never runs on a closed
    // descriptor.
    thread_.stop();
    close(fd_);
}

MulticastSendStats MulticastSender::stats() const
{
    return MulticastSendStats{datagrams_.load(), send_errors_.load(), units_refused_.load()};
}

void MulticastSender::set_busy(bool busy)
{
    {
        std::lock_guard<std::mutex> guard(state_lock_);
        state_.busy = busy;
    }
    // Sent at once, outside the lock, so receivers hear the change without waiting for the next
    // tick.
    send_state();
}

int MulticastSender::send_video(const uint8_t* unit, size_t length)
{
    return send_unit(video_, video_lock_, unit, length, kMaxVideoUnit);
}

int MulticastSender::send_audio(const uint8_t* pcm, size_t length)
{
    return send_unit(audio_, audio_lock_, pcm, length, kMaxAudioUnit);
}

void MulticastSender::send_state()
{
    uint8_t datagram[kHeaderSize + kStateSize];
    {
        std::lock_guard<std::mutex> guard(state_lock_);
        write_state(sender_, state_, datagram);
    }
    send_datagram(datagram, sizeof datagram);
}

int MulticastSender::send_unit(FecEncoder& encoder, std::mutex& lock, const uint8_t* unit, size_t length,
                               size_t limit)
{
    if (!unit || length == 0 || length > limit) {
        ++units_refused_;
        return -1;
    }
    uint8_t header[kHeaderSize];
    write_header(kTypeMedia, sender_, header);
    // The header is the same for every datagram of the unit, so it is built before the lock. The
    // lock keeps two units of one kind out of their encoder at the same time.
    std::lock_guard<std::mutex> guard(lock);
    const int sent = encoder.encode(unit, length, [&](const uint8_t* datagram, size_t datagram_length) {
        send_datagram(header, sizeof header, datagram, datagram_length);
    });
    if (sent < 0) ++units_refused_;
    return sent < 0 ? -1 : 0;
}

void MulticastSender::send_datagram(const uint8_t* first, size_t first_length, const uint8_t* second,
                                    size_t second_length)
{
    iovec parts[2] = {{const_cast<uint8_t*>(first), first_length}, {const_cast<uint8_t*>(second), second_length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = second ? 2 : 1;
    // No address is given because the socket is connected; MSG_NOSIGNAL keeps a failed send from
    // raising SIGPIPE.
    if (sendmsg(fd_, &message, MSG_NOSIGNAL) < 0) ++send_errors_;
    else ++datagrams_;
}
