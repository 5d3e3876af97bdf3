#include "protocol/rtsp_server_session.h"

#include "protocol/aio_transport.h"
#include "protocol/aio_timeout.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr size_t kReceiveSize = 4096;
// Channels whose first frame's SSRC is kept for resynchronising.
constexpr int kTrackedChannels = 8;
constexpr size_t kRtpHeader = 12;
// A send buffer up to this size is kept for the next send.
constexpr size_t kKeptSendBuffer = 64 * 1024;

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

    std::shared_ptr<rtsp_session_places> places; // the listener's counts
    std::string newcomer_from; // the client's address until its first whole request

    // The head of the request being read must be whole by then (ms of
    // aio_timeout_clock; 0 between requests). The first request's runs from
    // the accept, the others' from their first byte. Receive side only.
    uint64_t head_deadline = 0;

    // Replies from the worker and media from the owner's threads share the
    // socket: whole messages, in the order given. What the socket does not
    // take at once waits here for the transport, so that no caller ever
    // waits for the client; a client that takes nothing of it for the send
    // time-out ends.
    std::mutex send_mutex;
    std::string queued;    // waiting behind the send under way
    std::string in_flight; // with the transport until its completion
    bool sending = false;  // a send of in_flight is posted
    bool closing = false;  // the session ended: nothing more is taken
    bool close_when_sent = false; // ... and it goes once in_flight is out
    std::atomic<bool> ended{false};
    std::atomic<int> send_error{0};

    uint8_t buffer[kReceiveSize];
};

// The socket failed: the session takes nothing more, and the receive,
// ended by the shutdown, reports why. Call under send_mutex. -1.
int send_failed(session_t* s, int error)
{
    int expected = 0;
    s->send_error.compare_exchange_strong(expected, error);
    s->closing = true;
    shutdown(s->socket, SHUT_RDWR);
    return -1;
}

// Posts what is queued when no send is under way. Call under send_mutex.
// -1 (and the client dropped) when the post failed.
int send_queued(session_t* s)
{
    if (s->sending || s->queued.empty()) return 0;
    s->in_flight.swap(s->queued);
    s->queued.clear();
    int error = aio_transport_send(s->transport, s->in_flight.data(), s->in_flight.size());
    if (error != 0) return send_failed(s, error > 0 ? error : EPIPE);
    s->sending = true;
    return 0;
}

// Ends the session once: the owner hears onerror, and the transport goes
// (at once, or with `after_sending` once what was queued before, such as a
// refusal, is out).
void end_session(session_t* s, int code, bool after_sending = false)
{
    if (!s->ended.exchange(true) && s->onerror) s->onerror(s->param, s->rtsp, code);
    {
        std::lock_guard<std::mutex> guard(s->send_mutex);
        s->closing = true;
        if (after_sending && s->sending) {
            s->close_when_sent = true;
            return;
        }
    }
    aio_transport_destroy(s->transport);
}

// Sends one whole message: what the socket takes at once goes now, the rest
// is queued behind. 0, or -1 when it was not taken (the session ended, or
// the client is so far behind that media are dropped until it catches up).
int session_send(void* sendparam, const void* data, size_t bytes)
{
    auto* s = static_cast<session_t*>(sendparam);
    std::lock_guard<std::mutex> guard(s->send_mutex);
    if (s->closing) return -1;
    const auto* p = static_cast<const char*>(data);
    if (!s->sending && s->queued.empty()) {
        const ssize_t sent = send(s->socket, p, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return send_failed(s, errno);
        if (sent > 0) {
            aio_transport_sent(s->transport);
            p += sent;
            bytes -= static_cast<size_t>(sent);
        }
        if (bytes == 0) return 0;
        // Begun on the wire: the rest follows whatever the backlog holds.
        if (sent > 0) {
            s->queued.append(p, bytes);
            return send_queued(s);
        }
    }
    const bool media = bytes > 0 && *p == '$';
    const size_t limit = media ? RTSP_SESSION_MEDIA_BACKLOG : RTSP_SESSION_MEDIA_BACKLOG + RTSP_SESSION_REPLY_ROOM;
    if (s->in_flight.size() + s->queued.size() + bytes > limit) return -1;
    s->queued.append(p, bytes);
    return send_queued(s);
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

// The client has sent a whole request, or is gone: it no longer counts as a
// newcomer of its address.
void settle_newcomer(session_t* s)
{
    if (s->newcomer_from.empty()) return;
    if (s->places) s->places->newcomers.settled(s->newcomer_from);
    s->newcomer_from.clear();
}

// Splits received bytes between interleaved frames and RTSP requests.
// Returns the last RTSP status, negative when the session must end.
int consume(session_t* s, const uint8_t* data, size_t bytes, uint64_t now)
{
    while (bytes > 0) {
        if ((s->status == 0 && data[0] == '$') || s->state != LOOK_FOR_DOLLAR) {
            long used = interleaved_input(s, data, bytes);
            if (used < 0) return static_cast<int>(used);
            data += used;
            bytes -= static_cast<size_t>(used);
            continue;
        }
        // A request's head must be whole within its time from its first
        // byte (the first request's from the accept).
        if (s->status == 0 && s->head_deadline == 0) s->head_deadline = now + RTSP_SESSION_HEAD_TIMEOUT;
        size_t left = bytes;
        s->status = rtsp_server_input(s->rtsp, data, &left);
        data += bytes - left;
        bytes = left;
        if (s->status != 1) s->head_deadline = 0;
        if (s->status == 0) settle_newcomer(s);
        if (s->status != 0) break; // more of this message needed, or an error
    }
    return s->status;
}

void on_recv(void* param, int code, size_t bytes)
{
    auto* s = static_cast<session_t*>(param);
    if (code == 0 && bytes == 0) {
        // A send failure shut the socket down: report why.
        if (int send_error = s->send_error.load()) return end_session(s, send_error);
        // The peer is done sending; it may still read the replies queued.
        return end_session(s, ECONNRESET, true);
    }
    if (code != 0) return end_session(s, code);
    int status = consume(s, s->buffer, bytes, aio_timeout_clock());
    // The reply (a refusal) goes out before the connection ends.
    if (status < 0) return end_session(s, status, true);
    aio_transport_set_recv_deadline(s->transport, s->head_deadline);
    int error = aio_transport_recv(s->transport, s->buffer, sizeof(s->buffer));
    if (error != 0) end_session(s, error);
}

void on_send(void* param, int code, size_t)
{
    auto* s = static_cast<session_t*>(param);
    if (code != 0) return end_session(s, code);
    bool gone;
    {
        std::lock_guard<std::mutex> guard(s->send_mutex);
        s->sending = false;
        // A burst's buffer is not kept for the rest of the session.
        if (s->in_flight.capacity() > kKeptSendBuffer) std::string().swap(s->in_flight);
        else s->in_flight.clear();
        send_queued(s);
        gone = s->close_when_sent && !s->sending;
    }
    if (gone) aio_transport_destroy(s->transport);
}

void on_destroy(void* param)
{
    auto* s = static_cast<session_t*>(param);
    // onclose: the owner sends nothing more. A send of its still being
    // queued finishes first.
    if (s->rtsp) rtsp_server_destroy(s->rtsp);
    { std::lock_guard<std::mutex> no_send_left(s->send_mutex); }
    free(s->payload);
    // Its place is free before the client can see the close.
    settle_newcomer(s);
    if (s->places) --s->places->alive;
    close(s->socket);
    delete s;
}

} // namespace

void rtsp_session_peer_text(const sockaddr* addr, char ip[INET6_ADDRSTRLEN], unsigned short* port)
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

int rtsp_session_create(int socket, const sockaddr* addr, socklen_t addrlen, const rtsp_listen_handler_t* handler,
                        void* param, int recv_timeout_ms, int send_timeout_ms,
                        std::shared_ptr<rtsp_session_places> places, std::string newcomer_from)
{
    auto* s = new (std::nothrow) session_t();
    if (!s) {
        if (places && !newcomer_from.empty()) places->newcomers.settled(newcomer_from);
        if (places) --places->alive;
        close(socket);
        return -12;
    }
    s->places = std::move(places);
    s->newcomer_from = std::move(newcomer_from);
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
    rtsp_session_peer_text(s->peerlen ? reinterpret_cast<sockaddr*>(&s->peer) : nullptr, ip, &port);
    rtsp_server_handler_t replies = *handler;
    replies.send = session_send;
    s->rtsp = rtsp_server_create(ip, port, &replies, param, s);
    if (s->rtsp) rtsp_server_set_body_limit(s->rtsp, RTSP_SESSION_MAX_BODY);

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
    // A client never holds its queue for ever without reading.
    aio_transport_set_timeout(s->transport, recv_timeout_ms,
                              send_timeout_ms > 0 ? send_timeout_ms : RTSP_SESSION_SEND_TIMEOUT);
    // A real client asks at once: a silent one holds its place no longer
    // than one that trickles its request.
    s->head_deadline = aio_timeout_clock() + RTSP_SESSION_HEAD_TIMEOUT;
    aio_transport_set_recv_deadline(s->transport, s->head_deadline);
    if (aio_transport_recv(s->transport, s->buffer, sizeof(s->buffer)) != 0) {
        aio_transport_destroy(s->transport);
        return -107;
    }
    return 0;
}
