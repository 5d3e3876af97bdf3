#pragma once

// The media a casting sender sends to the box, built the way the box's own
// senders lay it out: whole encoded frames over RTP (payload type 96, one
// frame a datagram when it fits, else one fragment sequence whose first
// payload begins with the NAL header and whose last datagram carries the
// marker), or the same frames through the FEC encoder; PCM audio as RTP
// payload type 97 (16-bit stereo) or, through FEC, 960-byte mono frames.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fec/fec_encoder.h"

namespace sender_media {

enum class VideoCodec { kH264, kH265 };

// The access units of an Annex-B stream, each with its leading start code.
std::vector<std::string> split_access_units(const std::string& stream, VideoCodec codec);

// RTP numbering of one stream.
struct RtpStream {
    uint8_t payload_type = 96;
    uint16_t sequence = 0;
    uint32_t ssrc = 0x5e4d0001;
};

// Payload bytes per datagram, as the senders keep under an Ethernet frame.
constexpr size_t kMaxRtpPayload = 1400;

// The datagrams of one Annex-B frame over plain RTP.
std::vector<std::string> rtp_video_datagrams(const std::string& frame, uint32_t timestamp, RtpStream& stream,
                                             size_t max_payload = kMaxRtpPayload);
// One block of PCM (payload type 97) in one datagram.
std::string rtp_audio_datagram(const std::string& pcm, uint32_t timestamp, RtpStream& stream);
// The FEC datagrams of one frame (video frame, or 960 bytes of mono audio).
std::vector<std::string> fec_datagrams(FecEncoder& encoder, const std::string& frame);

// Sends datagrams to a UDP address from a socket of its own.
class DatagramSender {
public:
    // From an ephemeral port on `local_ip` ("" for any).
    DatagramSender(const std::string& host, int port, const std::string& local_ip = "");
    ~DatagramSender();
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    bool ok() const { return fd_ >= 0; }
    // False when the datagram did not go out whole.
    bool send(const std::string& datagram);

private:
    int fd_ = -1;
};

// What to send and how: the frames of a stream at its frame rate.
struct VideoPlan {
    std::vector<std::string> frames;
    double fps = 30;
    bool fec = false;
    // Starts again from the first frame after the last, until cancelled
    // (frame indices and timestamps go on counting).
    bool loop = false;
    // Skips datagrams, for tests of loss: returns true to drop the
    // datagram `index` (0-based within its frame) of frame `frame`.
    bool (*drop)(size_t frame, size_t index, size_t count) = nullptr;
    // Set by another thread: sending ends before the next frame.
    const std::atomic<bool>* cancel = nullptr;
    // Called with a frame's index once its last datagram is sent.
    std::function<void(size_t frame)> sent;
};

// Sends every frame, each at its time (frame i at start + i / fps); false
// when a datagram could not be sent.
bool send_video(DatagramSender& to, const VideoPlan& plan);

// 16-bit stereo PCM at `rate`, sent in blocks of 480 frames at their time:
// 1,920 bytes each over RTP, or the left channel as 960-byte mono frames
// through FEC.
struct AudioPlan {
    std::string pcm;
    int rate = 44100;
    bool fec = false;
    // Seconds of sound sent at once at the start, as a sender does that
    // hands on what it gathered before the box took its sound; the rest
    // follows at its time, that much early.
    double lead = 0;
    const std::atomic<bool>* cancel = nullptr;
};
constexpr size_t kAudioFrames = 480;
bool send_audio(DatagramSender& to, const AudioPlan& plan);

} // namespace sender_media
