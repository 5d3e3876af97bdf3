#pragma once

// AAC encoding of the sound the box plays, for the restreaming RTSP
// server: 16-bit stereo PCM at 44100 Hz from the PCM queue is gathered in a
// ring into 1024-sample chunks, encoded (AAC LC, 128 kbit/s) and handed on
// as ADTS frames to the AAC queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

// Writes the 7-byte ADTS header (AAC LC, no CRC) for a payload of
// payload_len bytes at buf; returns the frame length (payload + 7). The
// sampling index is 3 for 48000 Hz, 5 for 32000 Hz, 4 for any other rate.
int add_adts_header(unsigned char* buf, int payload_len, int sample_rate, int channels);

// Opens the AAC encoder (44100 Hz, stereo, 128 kbit/s, LC, the encoder's
// first sample format) for input at in_rate / in_fmt / in_layout (a channel
// mask), and a converter when the encoder takes something else. 0, or -1
// with nothing left open.
int init_aac_encoder(AVCodecContext** codec_ctx, SwrContext** swr, int in_rate, AVSampleFormat in_fmt,
                     uint64_t in_layout);

// Bytes of PCM waiting to be encoded: a ring that drops its oldest bytes
// to make room.
class PcmRing {
public:
    static constexpr size_t kCapacity = 8192;

    // Appends; of a block larger than the ring only its last kCapacity bytes are kept.
    void append(const uint8_t* data, size_t len);
    // Copies the oldest `len` bytes out and removes them; false while fewer wait.
    bool take(uint8_t* out, size_t len);
    size_t size() const { return fill_; }

private:
    uint8_t bytes_[kCapacity] = {};
    size_t read_ = 0;
    size_t fill_ = 0;
};

// The encoder of one thread: its context, converter, input frame and packet.
// Every frame it makes carries the time its sound is heard at on the box
// (the time of the sample the frame decodes from first), taken from the
// times its PCM came with.
class AacEncoder {
public:
    using Clock = std::chrono::steady_clock;
    using Out = std::function<void(const uint8_t* frame, int len, Clock::time_point heard_at)>;

    AacEncoder() = default;
    ~AacEncoder() { ffmpeg_aac_enc_deinit(); }
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // 0, or -1 ("aac encoder init Failed") with nothing open.
    int ffmpeg_aac_enc_init();
    void ffmpeg_aac_enc_deinit();

    // Takes played PCM (16-bit stereo, 44100 Hz) whose first sample is heard at `heard_at`.
    void add_pcm(const uint8_t* data, size_t len, Clock::time_point heard_at);
    // Takes one chunk of silence standing for the sound of `at` on, in place
    // of sound that is not played.
    void add_silence(Clock::time_point at) { add_pcm(silence_.data(), silence_.size(), at); }
    // Encodes every whole chunk waiting; each ADTS frame made goes to
    // `out`. A chunk the encoder refuses is dropped (logged), never retried.
    void encode_waiting(const Out& out);
    // Ends the stream: what the encoder still holds is taken and discarded.
    void flush();

    // Bytes of one chunk (channels x frame size x 2); 0 before init.
    size_t chunk_bytes() const { return chunk_bytes_; }
    size_t waiting() const { return ring_.size(); }

private:
    // Where a run of samples begins on the time line: sample `sample`
    // (counted over everything given, or the encoder's own count) is heard
    // at `at`, and those after it follow at the rate.
    struct Mark {
        int64_t sample;
        Clock::time_point at;
    };
    // The time of `sample` by the marks (the latest one at or before it; the
    // first one when it comes before them all).
    static Clock::time_point time_of(const std::deque<Mark>& marks, int64_t sample);
    static void keep_mark(std::deque<Mark>& marks, Mark mark);
    void drain(const Out& out);

    AVCodecContext* g_aac_codec_ctx = nullptr;
    SwrContext* g_aac_swr = nullptr;
    AVFrame* g_aac_frame = nullptr;
    AVPacket* g_aac_pkt = nullptr;
    PcmRing ring_;
    std::vector<uint8_t> chunk_; // one chunk, made at init
    std::vector<uint8_t> silence_; // one chunk of zeros, made at init
    size_t chunk_bytes_ = 0;
    int64_t next_pts_ = 0;
    int64_t given_ = 0; // sample frames given, the ring's dropped ones too
    std::deque<Mark> pcm_marks_; // by the samples given
    std::deque<Mark> chunk_marks_; // by the encoder's pts of the chunks sent to it
};

// Thread body "aacencth": started for a multishow sender of the RTSP type;
// encodes while a client plays and video has started: the sound played,
// and silence at the track's rate while none is played.
void aacenc_thread();
