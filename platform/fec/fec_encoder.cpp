/*
 * Cuts each frame into data slices and one parity slice, and hands every datagram to the caller's
 * send as soon as it is built. One datagram buffer and one parity buffer are reused across calls.
 * Each accepted frame takes the next frame number.
 */
#include "fec/fec_encoder.h"

#include <algorithm>
#include <cstring>

FecEncoder::FecEncoder(int kind, size_t slice_size, uint32_t first_frame)
    : kind_(static_cast<uint8_t>(kind)),
      slice_size_(static_cast<uint16_t>(std::clamp<size_t>(slice_size, 1, 65535))),
      frame_(first_frame)
{
}

int FecEncoder::encode(const uint8_t* frame, size_t length, const Send& send)
{
    if (!frame || length == 0 || length > kFecMaxFrame) return -1;
    // Rounds up. A 3000-byte frame with 1400-byte slices makes 3 data slices, the last carrying
    // 200 bytes, and encode then returns 4.
    const size_t count = (length + slice_size_ - 1) / slice_size_;
    if (count > 65534) return -1; // the parity slice's index must fit too
    FecSliceHeader h;
    h.kind = kind_;
    h.frame = frame_++;
    h.count = static_cast<uint16_t>(count);
    h.slice_size = slice_size_;
    h.length = static_cast<uint32_t>(length);
    datagram_.resize(kFecHeaderSize + slice_size_);
    // Starting from zeros and XORing only each slice's carried bytes gives the same parity as
    // XORing slices padded with zeros.
    parity_.assign(slice_size_, 0);
    for (size_t i = 0; i < count; ++i) {
        h.index = static_cast<uint16_t>(i);
        const size_t payload = fec_slice_payload(h);
        const uint8_t* slice = frame + i * slice_size_;
        for (size_t k = 0; k < payload; ++k) parity_[k] ^= slice[k];
        fec_write_header(h, datagram_.data());
        memcpy(datagram_.data() + kFecHeaderSize, slice, payload);
        send(datagram_.data(), kFecHeaderSize + payload);
    }
    h.index = static_cast<uint16_t>(count);
    h.parity = true;
    fec_write_header(h, datagram_.data());
    memcpy(datagram_.data() + kFecHeaderSize, parity_.data(), slice_size_);
    send(datagram_.data(), kFecHeaderSize + slice_size_);
    return static_cast<int>(count + 1);
}
