#include "msgsrv/msg_framing.h"

#include <sys/socket.h>

#include "evpp/buffer.h"
#include "evpp/sockets.h"
#include "evpp/tcp_conn.h"
#include "msgsrv/msg_protocol.h"

namespace {

uint32_t body_length_at(const evpp::Buffer* input)
{
    const auto* head = reinterpret_cast<const uint8_t*>(input->data());
    return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
}

} // namespace

void FrameReader::take(evpp::Buffer* input, const FrameBodyHandler& on_body)
{
    take_turn(input, [&on_body](const uint8_t* body, uint32_t length, uint32_t) {
        on_body(body, length);
        return length;
    });
}

bool FrameReader::take_turn(evpp::Buffer* input, const FramePartHandler& on_part)
{
    log_.settle();
    while (input->length() >= kMsgHeaderLen + 1) {
        const uint32_t body_len = body_length_at(input);
        const size_t whole = kMsgHeaderLen + size_t{body_len};
        if (whole > input->length()) {
            if (body_len > kMsgMaxPendingBody) {
                resync_.skip(body_len, 1);
                input->Retrieve(1);
                continue;
            }
            resync_.end(log_);
            return false; // wait for the rest
        }
        resync_.end(log_);
        const uint32_t done =
            on_part(reinterpret_cast<const uint8_t*>(input->data()) + kMsgHeaderLen, body_len, resume_at_);
        if (done < body_len) {
            resume_at_ = done;
            return true;
        }
        resume_at_ = 0;
        if (whole >= input->length()) {
            input->RetrieveAll();
        } else {
            input->Retrieve(whole);
        }
    }
    return false;
}

void FrameReader::end()
{
    resync_.end(log_);
    log_.end();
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
