#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fec/fec_encoder.h"
#include "multicast/multicast_wire.h"
#include "multicast/poll_thread.h"

struct MulticastSendStats {
    uint64_t datagrams = 0; // sent
    uint64_t send_errors = 0;
    uint64_t units_refused = 0; // empty, or over the kind's limit
};

// The send role on the network: the box's units and state go to the group
// (multicast_wire.h); a thread of its own ("mcastsend") repeats the state
// once a second. Any thread may call the members; video and audio may be
// sent at the same time.
class MulticastSender {
public:
    // Null (and *error set: -1 a bad group or interface, -3 the socket) when
    // it cannot send.
    static std::unique_ptr<MulticastSender> open(const char* netif, const char* group, uint16_t port,
                                                 const multicast_wire::State& state, int* error);
    ~MulticastSender();

    // The box starts or stops showing sources of its own; said at once.
    void set_busy(bool busy);
    // 0, or -1 when the unit is empty or larger than its kind takes.
    int send_video(const uint8_t* unit, size_t length);
    int send_audio(const uint8_t* pcm, size_t length);

    uint32_t sender_id() const { return sender_; }
    MulticastSendStats stats() const;

private:
    MulticastSender(int fd, const multicast_wire::State& state);
    void send_state();
    int send_unit(FecEncoder& encoder, std::mutex& lock, const uint8_t* unit, size_t length, size_t limit);
    // One datagram made of one or two parts.
    void send_datagram(const uint8_t* first, size_t first_length, const uint8_t* second = nullptr,
                       size_t second_length = 0);

    int fd_;
    uint32_t sender_;
    std::mutex state_lock_;
    multicast_wire::State state_;
    std::mutex video_lock_;
    FecEncoder video_;
    std::mutex audio_lock_;
    FecEncoder audio_;
    std::atomic<uint64_t> datagrams_{0}, send_errors_{0}, units_refused_{0};
    PollThread thread_;
};
