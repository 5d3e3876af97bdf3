#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "frame_packet.h"

struct CConnInfo;

// The decode thread of a source on the screen: takes the source's frames
// from its channel's queue, one a turn, and hands them to the source's
// decoder (CConnInfo::codec). A queue grown past kThinQueueFrames is thinned
// to the frames a decoder can start again from. The thread ends when the
// source's dec_quit is set (or the box quits): it empties the channel's queue
// and releases the decoder.
//
// While the thread runs it alone uses the record's decoder; the message
// server makes the decoder before the start and touches it again only after
// stop_dec_thread has returned.

// The thread's body ("decthread<ch>"). Returns 0 when it ends.
int dec_thread(int ch, std::shared_ptr<CConnInfo>& conn);

// Message server's loop: starts the decode thread of `conn` on channel ch
// and keeps it in the channel's slot of the main context. A thread of the
// channel that has ended is reaped first. 0, or -1 for a channel out of
// range or a thread that cannot start.
int start_dec_thread(int ch, const std::shared_ptr<CConnInfo>& conn);

// Message server's loop, after the source's socket was unbound: tells the
// decode thread of channel ch to end (dec_quit, one post of the channel's
// semaphore) and waits until it has: its queue is empty and its decoder
// released. Only then may the channel go to another source, whose first
// frames are then never emptied away by the old thread.
void stop_dec_thread(int ch, CConnInfo& conn);

// The thinning pass over a whole queue: keeps the packets whose first NAL
// unit a decoder can start from (H.264: IDR slice, SPS, PPS; H.265: IDR,
// CRA, VPS, SPS, PPS) and removes the rest. last_nal carries the header byte
// of the last packet that began with a start code. Returns the number removed.
size_t thin_frame_list(std::list<FramePacket>& list, bool h265, uint8_t& last_nal);
