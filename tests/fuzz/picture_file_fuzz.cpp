// Fuzz target: picture files from a USB disk or an upload, decoded as the
// box decodes them: as a JPEG (TurboJPEG), as a PNG (libpng) and through the
// one-file image library as a USB-disk PNG and as a BMP. The input is the
// file. A picture that decodes is within the size limit, every pixel is
// there, and a picture without transparency comes out opaque; the one-file
// library takes only a file whose signature names the format asked for.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/temp_dir.h"
#include "log/Logging.h"
#include "rkdrm/picture_decode.h"

// The box has no memory to spare for more than the largest picture it takes
// (8192 x 8192 pixels of 4 bytes): a larger allocation fails there, and so
// it does here (a library may reserve up to 2 GiB on a damaged file before
// it finds the data short; filled by the sanitizer, that takes seconds).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=320"; }

namespace {

void drop_log(const char*, size_t) {}

const std::string& picture_path()
{
    static const std::string path = [] {
        // Removed with everything in it when the process ends.
        static TempDir folder;
        if (!folder.made()) abort();
        Logger::setOutput(drop_log);
        return folder.path("picture");
    }();
    return path;
}

uint32_t big32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void check_size(uint64_t width, uint64_t height, const uint8_t* pixels)
{
    if (!pixels || width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) abort();
    // The last pixel belongs to the buffer.
    (void)*static_cast<const volatile uint8_t*>(pixels + width * height * 4 - 1);
}

void check_opaque(const PictureBuffer& picture)
{
    const size_t bytes = size_t{picture.width} * picture.height * 4;
    for (size_t at = 3; at < bytes; at += 4)
        if (picture.pixels[at] != 0xff) abort();
}

// The colour type of a PNG file's header, -1 when it has none. A PNG
// without an alpha channel or a transparency chunk is opaque.
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

int png_colour_type(const uint8_t* data, size_t size)
{
    if (size < 33 || memcmp(data, kPngSignature, 8) != 0 || memcmp(data + 12, "IHDR", 4) != 0) return -1;
    return data[25];
}

// A PNG file starts with its 8-byte signature, a BMP file with "BM".
bool signed_as(SpotFormat format, const uint8_t* data, size_t size)
{
    if (format == SpotFormat::Png) return size >= 8 && memcmp(data, kPngSignature, 8) == 0;
    return size >= 2 && data[0] == 'B' && data[1] == 'M';
}

bool names_transparency(const uint8_t* data, size_t size)
{
    return memmem(data, size, "tRNS", 4) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = picture_path();
    // A new file each time: rewriting one in place makes the file system
    // flush it at every close, hundreds of times slower.
    unlink(path.c_str());
    TempDir::write_file(path, std::string(reinterpret_cast<const char*>(data), size));

    PictureBuffer jpeg;
    if (decode_jpeg_file(path.c_str(), jpeg) == 0) {
        check_size(jpeg.width, jpeg.height, jpeg.pixels.get());
        check_opaque(jpeg); // JPEG has no transparency
    } else if (!jpeg.empty()) {
        abort();
    }

    PictureBuffer png;
    if (decode_png_file(path.c_str(), png) == 0) {
        check_size(png.width, png.height, png.pixels.get());
        // Decoded with the size the file's header gives (that header comes first).
        const int colour = png_colour_type(data, size);
        if (colour < 0 || png.width != big32(data + 16) || png.height != big32(data + 20)) abort();
        if ((colour == 0 || colour == 2 || colour == 3) && !names_transparency(data, size)) check_opaque(png);
    } else if (!png.empty()) {
        abort();
    }

    for (SpotFormat format : {SpotFormat::Png, SpotFormat::Bmp}) {
        spot::image image;
        if (decode_spot_file(path.c_str(), format, image, "picture") != 0) continue;
        if (!signed_as(format, data, size)) abort();
        const uint8_t* pixels = image.bgra();
        check_size(static_cast<uint64_t>(image.w), static_cast<uint64_t>(image.h), pixels);
    }
    return 0;
}
