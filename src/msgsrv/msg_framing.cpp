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

// What the `left` bytes at `head` begin with, as every walk over a
// connection's input sees them. A header wants a byte of body after it.
struct Ahead {
    enum Kind {
        kNothing, // too few bytes for a header yet
        kFrame,   // a whole frame of `whole` bytes
        kToCome,  // a frame whose body has not all come: waited for
        kSearch,  // a length past the longest waited for, not all come:
                  // skipped a byte at a time to the next plausible header
    } kind = kNothing;
    uint32_t body_len = 0;
    size_t whole = 0;
};

Ahead look_ahead(const uint8_t* head, size_t left)
{
    Ahead next;
    if (left < kMsgHeaderLen + 1) return next;
    next.body_len = body_length_at(head);
    next.whole = kMsgHeaderLen + size_t{next.body_len};
    if (next.whole <= left) next.kind = Ahead::kFrame;
    else next.kind = next.body_len > kMsgMaxPendingBody ? Ahead::kSearch : Ahead::kToCome;
    return next;
}

const uint8_t* bytes_of(const evpp::Buffer* input)
{
    return reinterpret_cast<const uint8_t*>(input->data());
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
    for (;;) {
        const Ahead next = look_ahead(bytes_of(input), input->length());
        if (next.kind == Ahead::kNothing) return false;
        if (next.kind == Ahead::kSearch) {
            resync_.skip(next.body_len, 1);
            input->Retrieve(1);
            ++taken_;
            continue;
        }
        resync_.end(log_);
        if (next.kind == Ahead::kToCome) return false; // wait for the rest
        const uint32_t done = on_part(bytes_of(input) + kMsgHeaderLen, next.body_len, resume_at_);
        if (done < next.body_len) {
            resume_at_ = done;
            return true;
        }
        resume_at_ = 0;
        taken_ += next.whole;
        if (next.whole >= input->length()) {
            input->RetrieveAll();
        } else {
            input->Retrieve(next.whole);
        }
    }
}

bool FrameReader::frame_completed(const evpp::Buffer* input)
{
    // What was walked before is not walked again: each byte is looked at
    // once, however long the input waits for its turn.
    const uint64_t from = std::max(walked_to_, taken_);
    const uint8_t* data = bytes_of(input);
    const size_t length = input->length();
    size_t at = static_cast<size_t>(std::min<uint64_t>(from - taken_, length));
    bool completed = false;
    // The walk take_turn makes, taking nothing.
    for (;;) {
        const Ahead next = look_ahead(data + at, length - at);
        if (next.kind == Ahead::kFrame) {
            at += next.whole;
            completed = true;
        } else if (next.kind == Ahead::kSearch) {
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
