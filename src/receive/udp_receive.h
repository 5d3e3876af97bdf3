#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "evpp/any.h"

class CMirrorCtrl;
struct CConnInfo;
namespace evpp::udp {
class UdpServer;
} // namespace evpp::udp

// The receive side of the casting senders' media: the "recvth" UDP server's
// datagram handler, which turns RTP (or FEC) datagrams into whole frames on
// the channel queues and audio into the PCM buffer, and the FEC library's
// frame callbacks.
//
// Receive channels 0 .. n-1 carry the video of the source shown in that
// window (the sender's own UDP port); channel n is the shared audio port,
// bound to the current audio owner. A datagram counts only when it comes
// from the address of the sender's TCP connection.

// What the receive path needs of the message server, which is built on top
// of it. The server installs these when it is made; while an entry is empty
// there is no server and the step is skipped. Called on the receive thread:
// the server answers from state it publishes under a lock, or posts the work
// into its loop.
struct ReceiveHooks {
    // True when `source` is not the current audio owner.
    std::function<bool(const std::shared_ptr<CConnInfo>& source)> is_not_last_audio;
    // Tells a sender that is not the audio owner to stop sending audio.
    std::function<void(const std::shared_ptr<CConnInfo>& source)> notify_audio_stop;
    // A datagram came in without a source: the audio channel is bound to the
    // current audio owner again.
    std::function<void()> rebind_audio;
};
ReceiveHooks& receive_hooks();

// The "recvth" server's handler: one datagram of receive channel ch, whose
// socket was started with ctx (holding the source's std::shared_ptr<CConnInfo>).
// The datagram is writable: start codes are laid over header bytes in place.
void OnUdpMessage(evpp::udp::UdpServer* server, int ch, unsigned char* data, long len,
                  std::shared_ptr<evpp::Any> ctx);
// The same for a datagram from the IPv4 address from_ip (network order).
void receive_datagram(int ch, unsigned char* data, long len, const std::shared_ptr<evpp::Any>& ctx,
                      uint32_t from_ip);

// Whether a datagram from from_ip (IPv4, network order) on receive slot
// `slot` may be the source's media: only from the source's own address. The
// first one refused of each source is logged, so a sender behind NAT, whose
// window stays black, says why.
bool media_from_source(CConnInfo& source, uint32_t from_ip, int slot);

// FEC frame callbacks: a whole video frame of channel ch, a mono audio frame.
void OnSampleFrameCallback(int ch, unsigned char* data, int len);
void OnSampleAudioCallback(int ch, unsigned char* data, int len);

// One audio datagram, plain RTP or FEC. Both return 0.
int process_a_rtp(unsigned char* data, long len);
int process_a_fec(unsigned char* data, int len);

// Start-up: sets the FEC library's log hook, then opens receivers 0 .. n-1
// for video and n for audio with their frame callbacks.
void open_fec_receivers(int n, void (*log)(int level, const char* format, ...));
// Releases receivers 0 .. n (when the message server's thread ends).
void release_fec_receivers(int n);

// Start-up: makes the "recvth" server with n + 1 receive channels and keeps
// it in the main context; the message server binds sockets to it later.
// 0, or -1 when its thread cannot start.
int create_udp_receive_server(CMirrorCtrl& ctx);

// What became of the datagrams, for the logs and the tests.
struct ReceiveCounts {
    uint64_t frames; // video frames put on a queue
    uint64_t foreign; // not from the source's address
    uint64_t malformed; // too short for their kind, or no reassembly buffer
    uint64_t unknown; // neither a fragment nor payload type 96 (97 for audio)
    uint64_t orphans; // continuation fragments without a frame under assembly
    uint64_t oversized; // frames that would not fit the reassembly buffer
    uint64_t audio_refused; // audio from a source that does not own it
};
ReceiveCounts receive_counts();
