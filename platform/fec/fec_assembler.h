#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "fec/fec_format.h"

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
    // headroom, `frame_length` bytes. 0 when it was taken otherwise (or was a
    // late copy of a frame already done); -1 when it is malformed, of
    // another kind or for a frame too large.
    int write(const uint8_t* datagram, size_t length, std::vector<uint8_t>& frame, size_t& frame_length);

    // Forgets every frame under assembly and the numbering (a new sender).
    void reset();
    const Stats& stats() const { return stats_; }

    // Called with the frame number and the missing and total slice counts
    // of every frame given up.
    std::function<void(uint32_t frame, uint32_t missing, uint32_t count)> on_drop;

private:
    struct Assembly {
        FecSliceHeader shape; // frame number, count, slice size, length
        std::vector<uint8_t> data; // headroom, then count * slice size, padded with zeros
        std::vector<uint8_t> parity;
        std::vector<uint8_t> have; // per data slice
        uint32_t have_count = 0;
    };
    Assembly* assembly_for(const FecSliceHeader& h);
    void give_up(const Assembly& a);

    int kind_;
    size_t max_length_;
    size_t headroom_;
    std::deque<Assembly> pending_; // oldest frame first
    bool delivered_any_ = false;
    uint32_t last_delivered_ = 0;
    Stats stats_{};
};
