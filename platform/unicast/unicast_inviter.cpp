/*
 * Sends the receive role's invitations. open parses the sending box's IPv4 address, makes a
 * non-blocking UDP socket, and starts an event-loop thread that calls invite immediately and then
 * every kInvitePeriodMs. tick may be called from any thread and records the time of the latest
 * heartbeat. invite skips sending while that time is less than kTickSilenceMs old. The destructor
 * cancels the timer and stops the loop before closing the socket the loop writes to.
 */
#include "unicast/unicast_inviter.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "evpp/event_loop.h"

using namespace unicast_wire;

namespace {

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::unique_ptr<UnicastInviter> UnicastInviter::open(const char* sending_box, uint16_t invite_port, int* error)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(invite_port);
    // inet_pton returns 1 only for a valid dotted IPv4 address; a host name is refused with -1.
    if (!sending_box || inet_pton(AF_INET, sending_box, &to.sin_addr) != 1) {
        if (error) *error = -1;
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = -3;
        return nullptr;
    }
    std::unique_ptr<UnicastInviter> inviter(new UnicastInviter(fd, to));
    inviter->loop_thread_.set_name("ucastinvite");
    if (!inviter->loop_thread_.Start(true)) {
        if (error) *error = -3;
        return nullptr;
    }
    UnicastInviter* self = inviter.get();
    evpp::EventLoop* loop = inviter->loop_thread_.loop();
    loop->QueueInLoop([self] { self->invite(); });
    // evpp::Duration takes seconds, hence the division: 1000 ms becomes 1.0.
    inviter->timer_ = loop->RunEvery(evpp::Duration(kInvitePeriodMs / 1000.0), [self] { self->invite(); });
    return inviter;
}

UnicastInviter::UnicastInviter(int fd, const sockaddr_in& to) : fd_(fd), to_(to) {}

UnicastInviter::~UnicastInviter()
{
    if (timer_) timer_->Cancel();
    loop_thread_.Stop(true);
    close(fd_);
}

void UnicastInviter::tick() { last_tick_ms_.store(now_ms()); }

void UnicastInviter::invite()
{
    const int64_t last = last_tick_ms_.load();
    // A value of 0 means no heartbeat has arrived yet, so invitations go out from the start.
    if (last != 0 && now_ms() - last < kTickSilenceMs) return;
    uint8_t datagram[kInviteSize];
    // The invitation carries kServerPort, which the sending box reads back as the port its TCP
    // client connects to.
    write_invite(kServerPort, datagram);
    // A sending box not (yet) reachable is asked again a second later.
    if (sendto(fd_, datagram, sizeof datagram, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
        static_cast<ssize_t>(sizeof datagram))
        ++invitations_;
}
