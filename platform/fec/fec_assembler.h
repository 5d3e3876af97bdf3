#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "fec/fec_format.h"

// The bytes of a frame: made at the size its sender names without being
// zeroed first, as every byte is written by a slice or a rebuild before the
// frame is handed on. The assembler passes these buffers round between its
// frames and its caller instead of making one for every new frame.
class FecFrame {
public:
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t capacity() const { return capacity_; }
    // Room for at least `size` bytes; what was there is not kept when it grows.
    void make_room(size_t size);
    void release();

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_ = 0;
};

// Rebuilds the frames of one sender from its datagrams (fec_format.h): a
// frame with one slice lost is rebuilt from the parity slice; a frame with
// more lost is dropped when a newer frame is complete. Frames are delivered
// in order and each at most once. Not thread-safe: one caller at a time.
class FecAssembler {
public:
    struct Stats {
        uint64_t frames; // delivered
        uint64_t rebuilt; // delivered after rebuilding a lost slice
        uint64_t dropped; // given up with slices missing
        uint64_t malformed; // datagrams refused
    };

    // Takes datagrams of `kind` for frames of at most `max_length` bytes
    // (larger ones are refused before anything is copied). A delivered frame
    // has `headroom` bytes of the assembler's own before it, free for the
    // caller to lay something in front of the frame without copying it.
    explicit FecAssembler(int kind, size_t max_length = kFecMaxFrame, size_t headroom = 0);

    // 1 when the datagram completed a frame: `frame` then holds it after the
    // headroom, `frame_length` bytes (the buffer it held before is kept for
    // a later frame). 0 when it was taken otherwise (or was a
    // late copy of a frame already done); -1 when it is malformed, of
    // another kind or for a frame too large.
    int write(const uint8_t* datagram, size_t length, FecFrame& frame, size_t& frame_length);

    // Forgets every frame under assembly and the numbering (a new sender).
    void reset();
    const Stats& stats() const { return stats_; }

    // Called with the frame number and the missing and total slice counts
    // of every frame given up.
    std::function<void(uint32_t frame, uint32_t missing, uint32_t count)> on_drop;

private:
    struct Assembly {
        FecSliceHeader shape; // frame number, count, slice size, length
        // Headroom, then count * slice size: each slice in its own place,
        // padded with zeros to the slice size as it arrives.
        FecFrame data;
        std::vector<uint8_t> parity;
        std::vector<uint8_t> have; // per data slice
        uint32_t have_count = 0;
    };
    Assembly* assembly_for(const FecSliceHeader& h);
    void give_up(Assembly& a);
    // A new frame's assembly, in the buffers kept from frames done with.
    Assembly fresh(const FecSliceHeader& h);
    // Keeps the buffers of a frame done with for the next one (of two
    // frame buffers, the larger).
    void keep(Assembly& a);

    int kind_;
    size_t max_length_;
    size_t headroom_;
    std::deque<Assembly> pending_; // oldest frame first
    Assembly spare_;
    bool delivered_any_ = false;
    uint32_t last_delivered_ = 0;
    Stats stats_{};
};
