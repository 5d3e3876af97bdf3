#include "protocol/rtsp_server_session.h"

#include "protocol/aio_transport.h"
#include "protocol/aio_timeout.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t kReceiveSize = 4096;
// Channels whose first frame's SSRC is kept for resynchronising.
constexpr int kTrackedChannels = 8;
constexpr size_t kRtpHeader = 12;

enum { LOOK_FOR_DOLLAR = 0, CHANNEL, LENGTH_HIGH, LENGTH_LOW, PAYLOAD };

struct session_t {
    int socket = -1; // closed when the session goes, after the owner's onclose
    aio_transport_t* transport = nullptr;
    rtsp_server_t* rtsp = nullptr;
    int status = 0; // of the last RTSP input; 0 = between messages

    // Interleaved frame in progress.
    int state = LOOK_FOR_DOLLAR;
    uint8_t channel = 0;
    uint16_t length = 0;
    uint16_t received = 0;
    bool checked = false; // its RTP header has been looked at
    uint8_t* payload = nullptr;
    size_t capacity = 0;
    bool resync = false;
    uint32_t ssrc[kTrackedChannels] = {};
    bool ssrc_known[kTrackedChannels] = {};

    int (*onrtp)(void* param, uint8_t channel, const void* data, uint16_t bytes) = nullptr;
    int (*onerror)(void* param, rtsp_server_t* rtsp, int code) = nullptr;
    void* param = nullptr;

    sockaddr_storage peer = {};
    socklen_t peerlen = 0;

    std::shared_ptr<std::atomic<int>> alive; // the listener's count of sessions

    // Replies from the worker and media from the owner's threads share the
    // socket: one whole message at a time.
    std::mutex send_mutex;
    int send_timeout = RTSP_SESSION_SEND_TIMEOUT;
    std::atomic<int> send_error{0};

    uint8_t buffer[kReceiveSize];
};

void end_session(session_t* s, int code)
{
    if (s->onerror) s->onerror(s->param, s->rtsp, code);
    aio_transport_destroy(s->transport);
}

// One whole message, or -1 (and the client dropped) once the send time-out
// has passed or the socket failed.
int session_send(void* sendparam, const void* data, size_t bytes)
{
    auto* s = static_cast<session_t*>(sendparam);
    std::lock_guard<std::mutex> guard(s->send_mutex);
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t deadline = aio_timeout_clock() + static_cast<uint64_t>(s->send_timeout);
    while (bytes > 0) {
        ssize_t sent = send(s->socket, p, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            p += sent;
            bytes -= static_cast<size_t>(sent);
            continue;
        }
        int error = sent < 0 ? errno : EPIPE;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            uint64_t now = aio_timeout_clock();
            if (now < deadline) {
                pollfd writable = {s->socket, POLLOUT, 0};
                if (poll(&writable, 1, static_cast<int>(deadline - now)) >= 0 || errno == EINTR) continue;
                error = errno;
            } else {
                error = ETIMEDOUT;
            }
        }
        // Part of a message may have gone: the stream cannot go on.
        int expected = 0;
        s->send_error.compare_exchange_strong(expected, error);
        shutdown(s->socket, SHUT_RDWR);
        return -1;
    }
    return 0;
}

void record_ssrc_or_check(session_t* s)
{
    uint32_t ssrc;
    memcpy(&ssrc, s->payload + 8, sizeof(ssrc));
    if (!s->resync) {
        if (s->channel < kTrackedChannels && !s->ssrc_known[s->channel]) {
            s->ssrc[s->channel] = ssrc;
            s->ssrc_known[s->channel] = true;
        }
        return;
    }
    // After garbage a "$" may be chance: only a frame that looks like the
    // stream's own RTP is believed.
    if (s->channel < kTrackedChannels && ssrc == s->ssrc[s->channel] && (s->payload[0] >> 6) == 2)
        s->resync = false;
    else
        s->state = LOOK_FOR_DOLLAR; // dropped
}

// Skips to the next "$" of the data; all of it when there is none.
size_t skip_to_dollar(session_t* s, const uint8_t* data, size_t bytes, size_t from)
{
    s->resync = true;
    const void* dollar = memchr(data + from, '$', bytes - from);
    return dollar ? static_cast<size_t>(static_cast<const uint8_t*>(dollar) - data) : bytes;
}

// Takes bytes of interleaved framing; returns how many it used, or -12
// when the frame's buffer cannot grow.
long interleaved_input(session_t* s, const uint8_t* data, size_t bytes)
{
    size_t i = 0;
    while (i < bytes) {
        switch (s->state) {
        case LOOK_FOR_DOLLAR:
            // Only after a frame: a request goes back to the RTSP parser,
            // anything else is garbage up to the next "$".
            if (data[i] >= 'A' && data[i] <= 'Z') return static_cast<long>(i);
            if (data[i] != '$') return static_cast<long>(skip_to_dollar(s, data, bytes, i));
            s->state = CHANNEL;
            ++i;
            break;
        case CHANNEL:
            s->channel = data[i++];
            s->state = LENGTH_HIGH;
            break;
        case LENGTH_HIGH:
            s->length = static_cast<uint16_t>(data[i++] << 8);
            s->state = LENGTH_LOW;
            break;
        case LENGTH_LOW:
            s->length = static_cast<uint16_t>(s->length | data[i++]);
            s->received = 0;
            s->checked = false;
            s->state = PAYLOAD;
            if (s->length > s->capacity) {
                auto* grown = static_cast<uint8_t*>(realloc(s->payload, s->length));
                if (!grown) return -12;
                s->payload = grown;
                s->capacity = s->length;
            }
            break;
        case PAYLOAD: {
            size_t n = s->length - s->received;
            if (n > bytes - i) n = bytes - i;
            memcpy(s->payload + s->received, data + i, n);
            s->received = static_cast<uint16_t>(s->received + n);
            i += n;
            if (!s->checked && s->received >= kRtpHeader) {
                s->checked = true;
                record_ssrc_or_check(s);
                if (s->state == LOOK_FOR_DOLLAR) return static_cast<long>(skip_to_dollar(s, data, bytes, i));
            }
            break;
        }
        }
        if (s->state == PAYLOAD && s->received == s->length) {
            s->state = LOOK_FOR_DOLLAR;
            if (s->onrtp) s->onrtp(s->param, s->channel, s->payload, s->length);
        }
    }
    return static_cast<long>(i);
}

// Splits received bytes between interleaved frames and RTSP requests.
// Returns the last RTSP status, negative when the session must end.
int consume(session_t* s, const uint8_t* data, size_t bytes)
{
    while (bytes > 0) {
        if ((s->status == 0 && data[0] == '$') || s->state != LOOK_FOR_DOLLAR) {
            long used = interleaved_input(s, data, bytes);
            if (used < 0) return static_cast<int>(used);
            data += used;
            bytes -= static_cast<size_t>(used);
            continue;
        }
        size_t left = bytes;
        s->status = rtsp_server_input(s->rtsp, data, &left);
        data += bytes - left;
        bytes = left;
        if (s->status != 0) break; // more of this message needed, or an error
    }
    return s->status;
}

void on_recv(void* param, int code, size_t bytes)
{
    auto* s = static_cast<session_t*>(param);
    if (code == 0 && bytes == 0) {
        // A send failure shut the socket down: report why.
        int send_error = s->send_error.load();
        code = send_error ? send_error : ECONNRESET;
    }
    if (code != 0) return end_session(s, code);
    int status = consume(s, s->buffer, bytes);
    if (status < 0) return end_session(s, status);
    int error = aio_transport_recv(s->transport, s->buffer, sizeof(s->buffer));
    if (error != 0) end_session(s, error);
}

void on_send(void* param, int code, size_t)
{
    auto* s = static_cast<session_t*>(param);
    if (code != 0) end_session(s, code);
}

void on_destroy(void* param)
{
    auto* s = static_cast<session_t*>(param);
    // onclose: the owner sends nothing more. A send of its still under way
    // (whose failure may be what ended the session) finishes first.
    if (s->rtsp) rtsp_server_destroy(s->rtsp);
    { std::lock_guard<std::mutex> no_send_left(s->send_mutex); }
    free(s->payload);
    // Its place is free before the client can see the close.
    if (s->alive) --*s->alive;
    close(s->socket);
    delete s;
}

void peer_text(const sockaddr* addr, char ip[INET6_ADDRSTRLEN], unsigned short* port)
{
    ip[0] = '\0';
    *port = 0;
    if (addr && addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, ip, INET6_ADDRSTRLEN);
        *port = ntohs(in->sin_port);
    } else if (addr && addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, INET6_ADDRSTRLEN);
        *port = ntohs(in6->sin6_port);
    }
}

} // namespace

int rtsp_session_create(int socket, const sockaddr* addr, socklen_t addrlen, const rtsp_listen_handler_t* handler,
                        void* param, int recv_timeout_ms, int send_timeout_ms,
                        std::shared_ptr<std::atomic<int>> alive)
{
    auto* s = new (std::nothrow) session_t();
    if (!s) {
        if (alive) --*alive;
        close(socket);
        return -12;
    }
    s->alive = std::move(alive);
    s->socket = socket;
    s->onrtp = handler->onrtp;
    s->onerror = handler->onerror;
    s->param = param;
    if (addr && addrlen > 0) {
        s->peerlen = addrlen < sizeof(s->peer) ? addrlen : sizeof(s->peer);
        memcpy(&s->peer, addr, s->peerlen);
    }

    char ip[INET6_ADDRSTRLEN];
    unsigned short port;
    peer_text(s->peerlen ? reinterpret_cast<sockaddr*>(&s->peer) : nullptr, ip, &port);
    rtsp_server_handler_t replies = *handler;
    replies.send = session_send;
    s->rtsp = rtsp_server_create(ip, port, &replies, param, s);

    // The session keeps the descriptor until the owner heard onclose, so
    // that a late send can never reach a reused descriptor.
    aio_socket_t* aio = s->rtsp ? aio_socket_create(socket, 0) : nullptr;
    aio_transport_handler_t transport_handler = {on_destroy, on_recv, nullptr, on_send};
    s->transport = aio ? aio_transport_create2(aio, &transport_handler, s) : nullptr;
    if (!s->transport) {
        if (aio) aio_socket_destroy(aio, nullptr, nullptr);
        on_destroy(s);
        return -12;
    }
    aio_transport_set_timeout(s->transport, recv_timeout_ms, send_timeout_ms);
    aio_transport_get_timeout(s->transport, nullptr, &s->send_timeout);
    // A reply never waits for ever on a client that does not read.
    if (s->send_timeout <= 0) s->send_timeout = RTSP_SESSION_SEND_TIMEOUT;
    if (aio_transport_recv(s->transport, s->buffer, sizeof(s->buffer)) != 0) {
        aio_transport_destroy(s->transport);
        return -107;
    }
    return 0;
}
