#pragma once

// The one-file image library as the box calls it: a PNG, BMP or WebP picture
// (and the other formats stb_image reads) decoded from memory into 8-bit
// pixels, then handed out in blue, green, red, alpha order.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace spot {

// Pixels of a picture, w x h, 4 bytes each.
class rect {
public:
    int w = 0;
    int h = 0;
    // The pixels as blue, green, red, alpha (converted once, in place); null
    // when empty.
    const uint8_t* bgra();
    bool empty() const { return !pixels_; }

protected:
    std::unique_ptr<uint8_t, void (*)(void*)> pixels_{nullptr, nullptr};
    bool is_bgra_ = false;
};

class image : public rect {
public:
    // Width and height from the picture's header, without decoding it;
    // false when the bytes are no picture this library reads.
    static bool info(const void* data, size_t size, int& width, int& height);
    // Decodes the picture; false (and the image empty) when it cannot.
    bool load(const void* data, size_t size);
    // Why the last load failed.
    const char* error() const { return error_; }

private:
    const char* error_ = "";
};

} // namespace spot
