#include "msgsrv/msg_framing.h"

#include <sys/socket.h>

#include "evpp/buffer.h"
#include "evpp/sockets.h"
#include "evpp/tcp_conn.h"
#include "log/Logging.h"
#include "msgsrv/msg_protocol.h"

namespace {

uint32_t body_length_at(const evpp::Buffer* input)
{
    const auto* head = reinterpret_cast<const uint8_t*>(input->data());
    return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
}

// Hands the whole frame at the front of `input` to `on_body` and takes it off.
void take_one(evpp::Buffer* input, uint32_t body_len, const FrameBodyHandler& on_body)
{
    const auto* head = reinterpret_cast<const uint8_t*>(input->data());
    const size_t whole = kMsgHeaderLen + size_t{body_len};
    on_body(head + kMsgHeaderLen, body_len);
    if (whole >= input->length()) {
        input->RetrieveAll();
    } else {
        input->Retrieve(whole);
    }
}

} // namespace

int take_frames(evpp::Buffer* input, const std::string& peer, uint32_t max_body, const FrameBodyHandler& on_body)
{
    while (input->length() >= kMsgHeaderLen + 1) {
        const uint32_t body_len = body_length_at(input);
        if (body_len > max_body) {
            LOG_ERROR << peer << " Invalid length " << body_len << ", longer than any message: closing";
            return -1;
        }
        if (kMsgHeaderLen + size_t{body_len} > input->length()) return 0; // wait for the rest
        take_one(input, body_len, on_body);
    }
    return 0;
}

void take_frames_resync(evpp::Buffer* input, const std::string& peer, FrameResync& resync,
                        const FrameBodyHandler& on_body)
{
    while (input->length() >= kMsgHeaderLen + 1) {
        const uint32_t body_len = body_length_at(input);
        if (kMsgHeaderLen + uint64_t{body_len} > input->length()) {
            if (body_len > kMsgMaxPendingBody) {
                resync.skip(body_len, 1);
                input->Retrieve(1);
                continue;
            }
            resync.end(peer);
            return; // wait for the rest
        }
        resync.end(peer);
        take_one(input, body_len, on_body);
    }
}

void tune_framed_connection(const evpp::TCPConnPtr& conn)
{
    conn->SetTCPNoDelay(true);
    const int fd = conn->fd();
    if (fd < 0) return;
    evpp::sock::SetKeepAlive(fd, false);
    struct linger lg = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}
