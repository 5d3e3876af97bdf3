#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fec/fec_assembler.h"
#include "multicast/multicast.h"
#include "multicast/multicast_wire.h"
#include "multicast/poll_thread.h"

// The receive role's callbacks (any may be null).
struct MulticastCallbacks {
    MulticastDataCallback video = nullptr;
    MulticastDataCallback audio = nullptr;
    MulticastEventCallback start = nullptr;
    MulticastEventCallback stop = nullptr;
    MulticastHostInfoCallback host_info = nullptr;
};

struct MulticastReceiveStats {
    uint64_t starts = 0; // sending boxes followed
    uint64_t stops = 0; // ... and let go (a stop, or silence)
    uint64_t video_units = 0; // handed on
    uint64_t audio_units = 0;
    uint64_t units_dropped = 0; // given up with datagrams missing
    uint64_t units_rebuilt = 0; // handed on after a lost datagram was rebuilt
    uint64_t foreign = 0; // datagrams of a box not followed
    uint64_t malformed = 0; // datagrams of no known form, or units too large
};

// What a receiving box makes of the datagrams it hears (multicast_wire.h):
// it follows one sending box at a time and calls the callbacks in order,
// on the thread that hands it the datagrams. Not thread-safe: one caller.
class MulticastFollower {
public:
    using Log = std::function<void(int level, const std::string& line)>;
    MulticastFollower(const MulticastCallbacks& callbacks, Log log);

    // One datagram from `from_ip`:`from_port` (network order), heard at
    // `now_ms` (a steady clock).
    void datagram(const uint8_t* data, size_t length, uint32_t from_ip, uint16_t from_port, int64_t now_ms);
    // Lets go of a followed box silent since kSilenceMs before `now_ms`.
    void tick(int64_t now_ms);

    bool following() const { return following_; }
    const MulticastReceiveStats& stats() const { return stats_; }

private:
    struct Peer {
        uint32_t ip = 0;
        uint16_t port = 0;
        uint32_t sender = 0;
        bool operator==(const Peer&) const = default;
    };
    void follow(const Peer& peer, const multicast_wire::State& state, int64_t now_ms);
    void let_go(const char* why);
    void host_info(const multicast_wire::State& state);
    void media(const uint8_t* data, size_t length);

    MulticastCallbacks callbacks_;
    Log log_;
    bool following_ = false;
    Peer peer_;
    int64_t last_heard_ms_ = 0;
    FecAssembler video_;
    FecAssembler audio_;
    FecFrame unit_;
    MulticastReceiveStats stats_;
};

// The receive role on the network: joins the group on the interface and
// feeds a follower from a thread of its own ("mcastrecv").
class MulticastReceiver {
public:
    // Null (and *error set: -1 a bad group or interface, -3 the socket) when
    // it cannot listen.
    static std::unique_ptr<MulticastReceiver> open(const char* netif, const char* group, uint16_t port,
                                                   const MulticastCallbacks& callbacks, MulticastFollower::Log log,
                                                   int* error);
    // Stops the thread (no callback runs afterwards) and closes the socket.
    ~MulticastReceiver();

    MulticastReceiveStats stats();

private:
    MulticastReceiver(int fd, const MulticastCallbacks& callbacks, MulticastFollower::Log log);
    void readable();
    void tick();

    int fd_;
    std::mutex lock_; // the follower, against stats()
    MulticastFollower follower_;
    std::vector<uint8_t> datagram_;
    PollThread thread_;
};

// Milliseconds of the steady clock.
int64_t multicast_now_ms();
