#include "msgsrv/msg_framing.h"

#include <sys/socket.h>

#include "evpp/buffer.h"
#include "evpp/sockets.h"
#include "evpp/tcp_conn.h"
#include "log/Logging.h"
#include "msgsrv/msg_protocol.h"

void take_frames(evpp::Buffer* input, const std::string& peer, const FrameBodyHandler& on_body)
{
    while (input->length() >= kMsgHeaderLen + 1) {
        const auto* head = reinterpret_cast<const uint8_t*>(input->data());
        const uint32_t body_len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                                  (uint32_t{head[2]} << 8) | uint32_t{head[3]};
        const uint64_t whole = uint64_t{kMsgHeaderLen} + body_len;
        const size_t readable = input->length();
        if (whole > readable) {
            if (body_len <= kMsgMaxPendingBody) return; // wait for the rest
            LOG_ERROR << peer << " Invalid length " << body_len;
            input->Retrieve(1);
            continue;
        }
        on_body(head + kMsgHeaderLen, body_len);
        if (whole == readable) {
            input->RetrieveAll();
        } else {
            input->Retrieve(static_cast<size_t>(whole));
        }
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
