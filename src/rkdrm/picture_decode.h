#pragma once

// Picture files decoded for the picture and cursor planes: JPEG (TurboJPEG),
// PNG (libpng) and the USB-disk pictures of the one-file image library (PNG,
// BMP). Every decoder gives 4 bytes a pixel in the order blue, green, red,
// alpha, the order of the planes' 32-bit format, so colours come out the
// same whatever the file was. Files come from USB disks and uploads: sizes are
// checked before anything is allocated, and a corrupt file is refused.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "spot/spot.h"

// Pictures larger than this on a side, or files larger than this, are refused.
constexpr uint32_t kMaxPictureSide = 8192;
constexpr size_t kMaxPictureFileBytes = size_t{32} << 20;
// A camera's or an editor's progressive JPEG has about ten scans (a CMYK one
// eighteen). Each scan is a pass over every block of the picture, so a file
// of thousands of tiny scans takes minutes to decode: one with more than
// this many is refused before it is decoded.
constexpr int kMaxJpegScans = 64;

struct PictureBuffer {
    std::unique_ptr<uint8_t[]> pixels; // width x height x 4
    uint32_t width = 0;
    uint32_t height = 0;
    bool empty() const { return !pixels; }
};

// A whole file read into memory, at most kMaxPictureFileBytes.
struct PictureFile {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// 0, or -1 with the reason logged: missing, empty, too large, short read.
int read_picture_file(const char* path, PictureFile& out);

// True when a picture of w x h may be decoded; logs the refusal otherwise.
bool picture_size_allowed(uint64_t width, uint64_t height, const char* path);

// The scans (start-of-scan markers) of the JPEG picture in `data` up to its
// end marker, counted up to `limit` + 1 at most.
int count_jpeg_scans(const uint8_t* data, size_t size, int limit);

// 0, or -1 with the reason logged. `out` is only set on success.
int decode_jpeg_file(const char* path, PictureBuffer& out);
int decode_png_file(const char* path, PictureBuffer& out);

// The formats a USB-disk picture is decoded in through the one-file image
// library, as its name says (".png", ".bmp"). That library takes a picture
// for whatever its bytes look like; a file is decoded only in the format
// its name says, and only when its signature says the same.
enum class SpotFormat { Png, Bmp };
const char* spot_format_name(SpotFormat format); // "PNG", "BMP"
// Whether `data` begins with the signature of `format`.
bool spot_signature_is(const uint8_t* data, size_t size, SpotFormat format);
// Whether the file at `path` begins with it; false when it cannot be read.
bool spot_file_is(const char* path, SpotFormat format);
// 0, or -1 with the reason logged; `tag` names the caller in the log lines.
int decode_spot_file(const char* path, SpotFormat format, spot::image& out, const char* tag);

// Stretches w x h pixels over a whole 32-bit target of dst_w x dst_h (rows of
// dst_stride pixels) given by address or by dma-buf descriptor (when > 0).
// 0, or -1 logged as "rga copy blit failed".
int copy_picture(const uint8_t* pixels, uint32_t w, uint32_t h, void* dst, int dst_fd, int dst_w, int dst_h,
                 int dst_stride);

// 0 when the file decodes completely as a JPEG picture the display can
// show, -1 otherwise. Nothing is drawn.
int is_jpeg_supported(const char* path);
