/*
 * Decodes a picture held in memory into 8-bit RGBA pixels. Data whose header marks it as WebP goes
 * to libwebp and everything else goes to stb_image. image::load first clears the previous pixels,
 * then stores a buffer whose deleter matches the decoder that allocated it, and records a reason
 * when it fails. rect::bgra swaps red and blue in place on the first call and remembers that it
 * did, so later calls return the same buffer unchanged. image::info reads only the header
 * dimensions, using the same split between the two decoders.
 */
#include "spot/spot.h"

#include <stb_image.h>
#include <webp/decode.h>

#include <climits>

namespace spot {

namespace {

// Matches the RIFF tag at bytes 0-3 and the WEBP tag at bytes 8-11; bytes 4-7, the RIFF size, are
// not checked.
bool is_webp(const void* data, size_t size)
{
    const auto* b = static_cast<const uint8_t*>(data);
    return size >= 12 && b[0] == 'R' && b[1] == 'I' && b[2] == 'F' && b[3] == 'F' && b[8] == 'W' && b[9] == 'E' &&
           b[10] == 'B' && b[11] == 'P';
}

// The top byte is widened to uint32_t before shifting, so a byte of 0x80 or more is not shifted
// into the sign bit of int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// An uncompressed BMP must hold every row its header promises; the decoder
// below would fill missing rows with black instead of failing.
bool bmp_truncated(const void* data, size_t size)
{
    const auto* b = static_cast<const uint8_t*>(data);
    if (size < 2 || b[0] != 'B' || b[1] != 'M') return false;
    // Data that starts with BM but is shorter than 34 bytes cannot hold the fields read below, so
    // it counts as truncated instead of being read past its end.
    if (size < 34) return true;
    uint64_t offset = le32(b + 10), width = le32(b + 18), bpp = b[28] | b[29] << 8, compression = le32(b + 30);
    int32_t height = static_cast<int32_t>(le32(b + 22));
    if (compression != 0 && compression != 3) return false; // left to the decoder
    // A negative height marks a top-down bitmap and its magnitude is the row count; negating
    // through int64_t keeps INT32_MIN from overflowing.
    uint64_t rows = height < 0 ? uint64_t(-int64_t{height}) : uint64_t(height);
    // Rows are padded to a multiple of 4 bytes: 24 bpp and width 3 give (72+31)/32*4 = 12 bytes,
    // not 9.
    uint64_t row_bytes = (bpp * width + 31) / 32 * 4;
    // Example: offset 54 with 3 rows of 12 bytes needs 90 bytes, so an 89-byte file is truncated.
    return offset + row_bytes * rows > size;
}

void free_stb(void* p) { stbi_image_free(p); }
void free_webp(void* p) { WebPFree(p); }

} // namespace

const uint8_t* rect::bgra()
{
    if (!pixels_) return nullptr;
    if (!is_bgra_) {
        uint8_t* p = pixels_.get();
        // Swaps bytes 0 and 2 of each 4-byte pixel, turning RGBA into BGRA; the size_t product
        // keeps w*h from overflowing int.
        for (size_t i = 0, n = static_cast<size_t>(w) * static_cast<size_t>(h); i < n; ++i, p += 4) {
            uint8_t red = p[0];
            p[0] = p[2];
            p[2] = red;
        }
        // Recorded so that a second call does not swap the bytes back.
        is_bgra_ = true;
    }
    return pixels_.get();
}

bool image::info(const void* data, size_t size, int& width, int& height)
{
    if (!data || size == 0) return false;
    if (is_webp(data, size)) return WebPGetInfo(static_cast<const uint8_t*>(data), size, &width, &height) != 0;
    // stb_image takes an int length, so larger inputs are refused rather than cut short by the
    // cast.
    if (size > INT_MAX) return false;
    int comp = 0;
    return stbi_info_from_memory(static_cast<const stbi_uc*>(data), static_cast<int>(size), &width, &height, &comp) !=
           0;
}

bool image::load(const void* data, size_t size)
{
    // Everything is reset before decoding, so a failed load leaves the image empty and bgra
    // returns null.
    pixels_.reset();
    w = h = 0;
    is_bgra_ = false;
    if (!data || size == 0) {
        error_ = "no data";
        return false;
    }
    int width = 0, height = 0;
    if (is_webp(data, size)) {
        uint8_t* pixels = WebPDecodeRGBA(static_cast<const uint8_t*>(data), size, &width, &height);
        if (!pixels) {
            error_ = "corrupt WebP picture";
            return false;
        }
        // Each buffer carries the free function of the library that allocated it.
        pixels_ = std::unique_ptr<uint8_t, void (*)(void*)>(pixels, free_webp);
    } else {
        if (size > INT_MAX) {
            error_ = "too large";
            return false;
        }
        if (bmp_truncated(data, size)) {
            error_ = "truncated BMP picture";
            return false;
        }
        int comp = 0;
        // The final 4 asks stb_image for four channels whatever the file holds, which gives rect
        // its 4 bytes per pixel; comp receives the file's own channel count.
        uint8_t* pixels =
            stbi_load_from_memory(static_cast<const stbi_uc*>(data), static_cast<int>(size), &width, &height, &comp, 4);
        if (!pixels) {
            error_ = stbi_failure_reason();
            return false;
        }
        pixels_ = std::unique_ptr<uint8_t, void (*)(void*)>(pixels, free_stb);
    }
    // The size is set only after success, so w and h stay zero whenever pixels_ is null.
    w = width;
    h = height;
    error_ = "";
    return true;
}

} // namespace spot
