#include "msgsrv/msg_framing.h"

#include <sys/socket.h>

#include <algorithm>

#include "evpp/buffer.h"
#include "evpp/sockets.h"
#include "evpp/tcp_conn.h"
#include "msgsrv/msg_protocol.h"

namespace {

uint32_t body_length_at(const uint8_t* head)
{
    return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
}

uint32_t body_length_at(const evpp::Buffer* input)
{
    return body_length_at(reinterpret_cast<const uint8_t*>(input->data()));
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
                ++taken_;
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
        taken_ += whole;
        if (whole >= input->length()) {
            input->RetrieveAll();
        } else {
            input->Retrieve(whole);
        }
    }
    return false;
}

bool FrameReader::frame_completed(const evpp::Buffer* input)
{
    // What was walked before is not walked again: each byte is looked at
    // once, however long the input waits for its turn.
    const uint64_t from = std::max(walked_to_, taken_);
    const auto* data = reinterpret_cast<const uint8_t*>(input->data());
    const size_t length = input->length();
    size_t at = from - taken_;
    bool completed = false;
    // The walk take_turn makes: a frame still to come stops it, a length
    // past the longest waited for is skipped a byte at a time.
    while (at < length && length - at >= kMsgHeaderLen + 1) {
        const uint32_t body_len = body_length_at(data + at);
        const size_t whole = kMsgHeaderLen + size_t{body_len};
        if (whole <= length - at) {
            at += whole;
            completed = true;
        } else if (body_len > kMsgMaxPendingBody) {
            ++at;
        } else {
            break;
        }
    }
    walked_to_ = taken_ + at;
    return completed;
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
