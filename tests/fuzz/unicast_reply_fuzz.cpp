// Fuzz target: a unicast sending box's side of the link to a receiving box,
// with the receiving box's part taken by the input. In a network namespace
// of this process's own, the target invites the running sender (as a
// receiving box does, over UDP), takes its connection and its greeting,
// sends the input's bytes after the first as what the receiving box says,
// and ends its side. The first byte tells whether the sending box shows
// something (bit 0) and has its audio on (bit 1). Invitations that are not
// well-formed come from the input too: the first byte's bit 2 sends the
// rest of the input as an invitation before the real one, unless it is a
// well-formed one (8 bytes: "VQUI", version 1, a byte, a port not 0); the
// sender must refuse it, or it would not take the real one.
//
// Everything the sender says must be framed, its messages only those of
// the link; while it shows nothing it sends no start, and with its audio
// off no audio start. The link ends when the receiving box's side does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../common/private_network.h"
#include "unicast/unicast_sender.h"

namespace {

constexpr uint16_t kInvitePort = 18001;
// A reply takes milliseconds; this is only there so that a hang ends as a
// finding instead of a stuck run.
constexpr int kWaitMs = 30000;
constexpr size_t kHelloSize = 56 + 16 + 73;

std::unique_ptr<UnicastSender> g_sender;
int g_listener = -1;
uint16_t g_listen_port = 0;
int g_inviter = -1;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void wait_readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) abort(); // the sender hangs
}

// The next frame's body from the sender; false at the end of the connection.
bool next_frame(int fd, std::string& body)
{
    auto read_exactly = [fd](char* to, size_t size) {
        for (size_t at = 0; at < size;) {
            wait_readable(fd);
            const ssize_t n = recv(fd, to + at, size - at, 0);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    };
    unsigned char length[4];
    if (!read_exactly(reinterpret_cast<char*>(length), 4)) return false;
    const size_t size = size_t{length[0]} << 24 | size_t{length[1]} << 16 | size_t{length[2]} << 8 | length[3];
    // Nothing the sender says is longer than its greeting with two starts.
    if (size == 0 || size > kHelloSize + 2) abort();
    body.resize(size);
    if (!read_exactly(body.data(), size)) abort(); // a frame cut short
    return true;
}

void invite(const void* datagram, size_t size)
{
    const sockaddr_in to = loopback(kInvitePort);
    if (sendto(g_inviter, datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) abort();
}

bool is_invitation(const uint8_t* d, size_t size)
{
    return size == 8 && memcmp(d, "VQUI", 4) == 0 && d[4] == 1 && (d[6] != 0 || d[7] != 0);
}

void wait_for_receivers(int count)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (g_sender->receivers() != count) {
        if (std::chrono::steady_clock::now() > give_up) abort();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string why;
    if (private_network::enter({}, &why) != 0) {
        fprintf(stderr, "unicast_reply fuzz target: %s\n", why.c_str());
        exit(77);
    }
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    socklen_t length = sizeof any;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        listen(g_listener, 4) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&any), &length) != 0)
        abort();
    g_listen_port = ntohs(any.sin_port);
    g_inviter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_inviter < 0) abort();
    UnicastSender::Setup setup;
    setup.name = "hall";
    setup.invite_port = kInvitePort;
    int error = 0;
    g_sender = UnicastSender::open(setup, nullptr, &error);
    if (!g_sender) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool busy = data[0] & 1, audio = data[0] & 2;
    g_sender->set_busy(busy);
    g_sender->set_audio(audio);
    if (data[0] & 4 && !is_invitation(data + 1, size - 1)) invite(data + 1, size - 1);
    const uint8_t invitation[8] = {'V', 'Q', 'U', 'I', 1, 0, static_cast<uint8_t>(g_listen_port >> 8),
                                   static_cast<uint8_t>(g_listen_port)};
    invite(invitation, sizeof invitation);

    wait_readable(g_listener);
    const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) abort();
    std::string body;
    if (!next_frame(fd, body) || body.size() < kHelloSize || body[0] != '\x99') abort();
    // What follows the greeting in its frame, and every frame after it.
    std::string said = body.substr(kHelloSize);
    wait_for_receivers(1);

    // The receiving box says its piece and ends its side; the sender may
    // close first, on a broken frame.
    for (size_t at = 1; at < size;) {
        const ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    while (next_frame(fd, body)) said += body;
    close(fd);
    wait_for_receivers(0);

    for (char c : said) {
        switch (static_cast<uint8_t>(c)) {
        case 0x13: // video start
            if (!busy) abort();
            break;
        case 0x15: // audio start
            if (!busy || !audio) abort();
            break;
        case 0x14: // video stop
        case 0x16: // audio stop
        case 0x66: // heartbeat
            break;
        default:
            abort();
        }
    }
    return 0;
}
