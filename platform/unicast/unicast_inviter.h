#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "evpp/event_loop_thread.h"
#include "evpp/invoke_timer.h"
#include "unicast/unicast_wire.h"

// The receive role (unicast_wire.h): invites the sending box once a second,
// from a thread of its own ("ucastinvite"), while no heartbeat of a sender
// has ticked for a while.
class UnicastInviter {
public:
    // Null (*error -1 a bad address, -3 no socket) when it cannot invite.
    static std::unique_ptr<UnicastInviter> open(const char* sending_box, uint16_t invite_port, int* error);
    ~UnicastInviter();

    // A sender's heartbeat reached the box's message server. Any thread.
    void tick();
    uint64_t invitations() const { return invitations_.load(); }

private:
    UnicastInviter(int fd, const sockaddr_in& to);
    void invite();

    int fd_;
    sockaddr_in to_;
    std::atomic<int64_t> last_tick_ms_{0};
    std::atomic<uint64_t> invitations_{0};
    evpp::EventLoopThread loop_thread_;
    evpp::InvokeTimerPtr timer_;
};
