#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "fec/fec_format.h"

// The sender side of the forward-error-correction datagrams: cuts frames into
// data slices and a parity slice (fec_format.h), numbering the frames.
class FecEncoder {
public:
    explicit FecEncoder(int kind, size_t slice_size = kFecDefaultSliceSize, uint32_t first_frame = 0);

    using Send = std::function<void(const uint8_t* datagram, size_t length)>;
    // Hands every datagram of one frame to `send`, the data slices in order
    // and then the parity slice. Returns how many, or -1 (nothing sent) for
    // an empty frame, one larger than kFecMaxFrame, or too many slices.
    int encode(const uint8_t* frame, size_t length, const Send& send);
    uint32_t next_frame() const { return frame_; }

private:
    uint8_t kind_;
    uint16_t slice_size_;
    uint32_t frame_;
    std::vector<uint8_t> datagram_;
    std::vector<uint8_t> parity_;
};
