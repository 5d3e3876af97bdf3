#pragma once

#include <cstdint>

// The forward-error-correction receivers, as the program calls them: one
// receiver per index (a video channel, or the audio channel), fed every
// datagram of its sender; whole frames come back through the index's frame
// callback, on the thread that wrote the slice that completed them.
//
// Datagrams are those of fec_format.h. A frame with one slice lost is rebuilt
// from the parity slice; a frame with more lost is dropped when a newer frame
// is complete. Frames are delivered in order and each at most once.

constexpr int kFecMaxReceivers = 16;

typedef void (*FecFrameCallback)(int index, unsigned char* data, int len);
typedef void (*FecLogCallback)(int level, const char* format, ...);

// The hook the library's log lines go to (none by default).
void FecReceiverSetLogCallback(FecLogCallback callback);
// 0, or -1 for an index out of range.
int FecSetOnFrameCallback(int index, FecFrameCallback callback);
// kind 2: video, 1: audio (the kind the sender writes in every datagram).
// 0, or -1 for a bad index or kind.
int FecReceiverInit(int index, int kind);
// 0 when the datagram was taken (or was a late copy of a frame already
// done); -1 when the receiver is not set up or the datagram is malformed.
int FecReceiverWriteSlice(int index, unsigned char* data, int len);
int FecReceiverUninit(int index);

struct FecReceiverStats {
    uint64_t frames; // delivered
    uint64_t rebuilt; // delivered after rebuilding a lost slice
    uint64_t dropped; // given up with slices missing
    uint64_t malformed; // datagrams refused
};
// 0 and the receiver's counts since its set-up, or -1 for a bad index.
int FecReceiverGetStats(int index, FecReceiverStats* stats);
