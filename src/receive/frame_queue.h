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

// What the speaker plays of the sound waiting in the audio buffer: at most
// nine blocks of 1,920 bytes (480 stereo frames of 16 bits) behind the one
// it plays; older blocks are skipped, so that it stays within about 100 ms
// of what came. (Appends that come with a release call, those of
// pcm_append_released, keep the buffer itself within this, dropping the
// oldest first.)
constexpr size_t kPcmBlock = 1920;
constexpr size_t kPcmKeep = 9 * kPcmBlock;
// The largest block a source hands over at once (a datagram of the
// external player).
constexpr size_t kPcmLargestAppend = 8192;
// The most the appends with a release call leave in the buffer. A larger
// append keeps only its newest bytes.
constexpr size_t kPcmCap = kPcmKeep + kPcmLargestAppend;
// What pcm_append keeps before an append: about a second. A burst of sound
// (a sender's datagrams read at once after the box was held up, or sent
// at once as a sound starts) waits here whole; what the speaker skips of it
// still goes to the restream.
constexpr size_t kPcmHold = 92 * kPcmBlock;

// Copies a frame of `len` bytes into a packet of its own and appends it to
// channel ch's queue, posting the channel's semaphore once. 0, or -1 when
// the channel or length is out of range, memory runs out or the queue is full.
int push_frame_packet(CMirrorCtrl& ctx, int ch, const uint8_t* data, int len);

// Appends PCM to the audio buffer and posts its semaphore once. While the
// buffer holds more than kPcmHold bytes its oldest kPcmBlock bytes are
// dropped first, so it never holds more than kPcmHold plus the new block,
// nor more than kPcmHold + kPcmLargestAppend.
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
