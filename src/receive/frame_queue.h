#pragma once

#include <cstddef>
#include <cstdint>

class CMirrorCtrl;

// The hand-off of received media: whole encoded frames onto a channel's
// queue for its decode thread, and PCM into the main context's audio buffer
// for the audio thread. Every producer (the UDP receive path, the FEC
// callbacks, the multishow, AirPlay and local-player glue) goes through these.

// Past this many queued frames the decode thread thins its queue to key frames.
constexpr size_t kThinQueueFrames = 59;
// A queue nobody drains stops growing here: further frames are dropped.
constexpr size_t kMaxQueuedFrames = 240;
constexpr size_t kMaxQueuedBytes = 32 * 1024 * 1024;

// The audio buffer keeps at most this much before an append (nine blocks of
// 1,920 bytes: 480 stereo frames of 16 bits), dropping the oldest first.
constexpr size_t kPcmBlock = 1920;
constexpr size_t kPcmKeep = 9 * kPcmBlock;
// The most the buffer ever holds: what it keeps plus the largest block a
// source hands over at once (a datagram of the external player). A larger
// append keeps only its newest bytes.
constexpr size_t kPcmCap = kPcmKeep + 8192;

// Copies a frame of `len` bytes into a packet of its own and appends it to
// channel ch's queue, posting the channel's semaphore once. 0, or -1 when
// the channel or length is out of range, memory runs out or the queue is full.
int push_frame_packet(CMirrorCtrl& ctx, int ch, const uint8_t* data, int len);

// Appends PCM to the audio buffer and posts its semaphore once. While the
// buffer holds more than kPcmKeep bytes its oldest kPcmBlock bytes are
// dropped first, so it never holds more than kPcmKeep plus the new block,
// nor more than kPcmCap.
void pcm_append(CMirrorCtrl& ctx, const uint8_t* data, size_t len);

// Mono 16-bit samples to stereo: each sample of src written twice, left and
// right; dst receives 2 * bytes bytes. Returns dst.
unsigned char* Single2Stereo(unsigned char* dst, const unsigned char* src, int bytes);

// What became of the frames offered to the queues.
struct FrameQueueCounts {
    uint64_t queued;
    uint64_t refused; // bad channel or length, no memory, or a full queue
};
FrameQueueCounts frame_queue_counts();
