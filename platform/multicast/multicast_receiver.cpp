/*
 * Handles the receive role on the multicast group. MulticastReceiver owns the joined socket and a
 * thread that hands each datagram, and calls to tick, to its MulticastFollower under lock_. The
 * follower checks each datagram's header and takes up the first peer whose state says busy. It
 * counts datagrams of any other peer as foreign. It reassembles the followed peer's FEC slices
 * into video and audio units for the callbacks. It lets go when that peer reports it has stopped
 * or stays silent longer than kSilenceMs.
 */
#include "multicast/multicast_receiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "fec/fec_format.h"
#include "multicast/multicast_socket.h"

using namespace multicast_wire;

int64_t multicast_now_ms()
{
    // A steady clock keeps the silence timeout unaffected when the wall clock is set.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// The largest datagram the sending side makes, with room to spare; a longer
// one is cut by the kernel and then refused as malformed.
constexpr size_t kMaxDatagram = 2048;

std::string address_text(uint32_t ip, uint16_t port)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = ip;
    inet_ntop(AF_INET, &addr, text, sizeof text);
    // Both arguments are in network order; ntohs gives the port its host value for the text.
    return std::string(text) + ":" + std::to_string(ntohs(port));
}

} // namespace

MulticastFollower::MulticastFollower(const MulticastCallbacks& callbacks, Log log)
    : callbacks_(callbacks),
      log_(std::move(log)),
      // A video unit gets room for the start code laid before it.
      video_(kFecKindVideo, kMaxVideoUnit, kStartCodeSize),
      audio_(kFecKindAudio, kMaxAudioUnit)
{
}

void MulticastFollower::datagram(const uint8_t* data, size_t length, uint32_t from_ip, uint16_t from_port,
                                 int64_t now_ms)
{
    uint8_t type = 0;
    uint32_t sender = 0;
    if (!read_header(data, length, type, sender)) {
        ++stats_.malformed;
        return;
    }
    const Peer peer{from_ip, from_port, sender};
    State state;
    // The state is parsed before the following check, because an unfollowed box can be taken up
    // only through a busy state.
    const bool is_state = type == kTypeState && read_state(data, length, state);
    if (!following_) {
        // A box is followed from its first word that it shows something.
        if (is_state && state.busy) follow(peer, state, now_ms);
        return;
    }
    // A peer is its address, port and sender id together, so a datagram from the same address with
    // another sender id counts as foreign.
    if (!(peer == peer_)) {
        ++stats_.foreign;
        return;
    }
    // Any datagram of the followed peer, state or media, keeps it from being let go as silent.
    last_heard_ms_ = now_ms;
    if (!is_state) return media(data + kHeaderSize, length - kHeaderSize);
    // Every busy state rebuilds the host record, so on_host_info_change runs for each one, not
    // only when a value changes.
    if (state.busy) host_info(state);
    else let_go("stopped");
}

void MulticastFollower::tick(int64_t now_ms)
{
    if (following_ && now_ms - last_heard_ms_ > kSilenceMs) let_go("silent");
}

void MulticastFollower::follow(const Peer& peer, const State& state, int64_t now_ms)
{
    following_ = true;
    peer_ = peer;
    last_heard_ms_ = now_ms;
    // Partial units left from an earlier peer are discarded, so its slices cannot complete a unit
    // of the new one.
    video_.reset();
    audio_.reset();
    ++stats_.starts;
    if (log_) log_(2, "multicast: following " + address_text(peer.ip, peer.port) + " \"" + state.name + "\"");
    if (callbacks_.start) callbacks_.start();
    host_info(state);
}

void MulticastFollower::let_go(const char* why)
{
    following_ = false;
    video_.reset();
    audio_.reset();
    unit_.release();
    ++stats_.stops;
    if (log_) log_(2, "multicast: " + address_text(peer_.ip, peer_.port) + " " + why);
    if (callbacks_.stop) callbacks_.stop();
}

void MulticastFollower::host_info(const State& state)
{
    uint8_t record[kHostRecordSize];
    host_record(state, record);
    if (callbacks_.host_info) callbacks_.host_info(record);
}

void MulticastFollower::media(const uint8_t* data, size_t length)
{
    FecSliceHeader h;
    if (fec_read_header(data, length, h) != 0) {
        ++stats_.malformed;
        return;
    }
    const bool video = h.kind == kFecKindVideo;
    FecAssembler& assembler = video ? video_ : audio_;
    // The assembler's counters are running totals; the difference across this write is what it
    // dropped or rebuilt just now.
    const uint64_t dropped = assembler.stats().dropped, rebuilt = assembler.stats().rebuilt;
    size_t unit_length = 0;
    // The assembler refuses a unit over its kind's limit before any copy.
    const int done = assembler.write(data, length, unit_, unit_length);
    stats_.units_dropped += assembler.stats().dropped - dropped;
    stats_.units_rebuilt += assembler.stats().rebuilt - rebuilt;
    if (done < 0) ++stats_.malformed;
    if (done != 1) return;
    if (video) {
        static constexpr uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};
        // The video assembler leaves kStartCodeSize bytes free in front of the unit, and the start
        // code is written there. A 1000-byte unit thus reaches the callback as 1004 bytes
        // beginning 0 0 0 1.
        memcpy(unit_.data(), kStartCode, kStartCodeSize);
        ++stats_.video_units;
        if (callbacks_.video) callbacks_.video(unit_.data(), static_cast<int>(kStartCodeSize + unit_length));
    } else {
        ++stats_.audio_units;
        if (callbacks_.audio) callbacks_.audio(unit_.data(), static_cast<int>(unit_length));
    }
}

std::unique_ptr<MulticastReceiver> MulticastReceiver::open(const char* netif, const char* group, uint16_t port,
                                                           const MulticastCallbacks& callbacks,
                                                           MulticastFollower::Log log, int* error)
{
    const int fd = multicast_receive_socket(netif, group, port);
    if (fd < 0) {
        if (error) *error = fd;
        return nullptr;
    }
    std::unique_ptr<MulticastReceiver> receiver(new MulticastReceiver(fd, callbacks, std::move(log)));
    // The handlers capture the raw receiver pointer. The destructor stops the thread before any
    // member is destroyed, so no handler runs on a freed receiver.
    if (!receiver->thread_.start("mcastrecv", fd, std::chrono::milliseconds(250), [r = receiver.get()] { r->readable(); },
                                 [r = receiver.get()] { r->tick(); })) {
        // Returning here destroys the receiver, whose destructor closes the socket.
        if (error) *error = -3;
        return nullptr;
    }
    return receiver;
}

MulticastReceiver::MulticastReceiver(int fd, const MulticastCallbacks& callbacks, MulticastFollower::Log log)
    : fd_(fd), follower_(callbacks, std::move(log)), datagram_(kMaxDatagram)
{
}

MulticastReceiver::~MulticastReceiver()
{
    // The thread is stopped first, so no handler reads the socket after it is closed.
    thread_.stop();
    close(fd_);
}

MulticastReceiveStats MulticastReceiver::stats()
{
    // Locked because the receive thread changes the follower.
    std::lock_guard<std::mutex> guard(lock_);
    return follower_.stats();
}

void MulticastReceiver::readable()
{
    // What the socket holds, up to a bound: a flood does not keep the
    // thread from its ticks or from stopping.
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // With MSG_TRUNC, recvfrom returns the datagram's real length, which can exceed the
        // buffer.
        const ssize_t n = recvfrom(fd_, datagram_.data(), datagram_.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        // A datagram longer than the buffer was cut: refused whole.
        const size_t length = static_cast<size_t>(n) <= datagram_.size() ? static_cast<size_t>(n) : 0;
        follower_.datagram(datagram_.data(), length, from.sin_addr.s_addr, from.sin_port, multicast_now_ms());
        // Ticking after each datagram lets a silent peer go even while other boxes keep the socket
        // busy.
        follower_.tick(multicast_now_ms());
    }
}

void MulticastReceiver::tick()
{
    std::lock_guard<std::mutex> guard(lock_);
    follower_.tick(multicast_now_ms());
}
