/*
 * Reads picture files and decodes them to 4-byte blue, green, red, alpha pixels. File size,
 * picture size and, for JPEG, the scan count are checked before any pixel buffer is allocated.
 * JPEG is decoded by TurboJPEG from a whole-file copy. PNG is streamed through libpng, whose
 * errors come back by longjmp into read_png_rows. USB-disk PNG and BMP go through the spot library
 * only after their signature matches the format asked for. copy_picture then has RGA stretch
 * decoded pixels onto a target buffer.
 */
#include "rkdrm/picture_decode.h"

#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "config/config_file.h"
#include "config/file_copy.h"
#include "log/Logging.h"
#include "rga/rga.h"

namespace {

// A byte count for w x h pixels of 4 bytes, in size_t.
size_t picture_bytes(uint64_t w, uint64_t h) { return static_cast<size_t>(w * h * 4); }

// Returns null rather than throwing, so every caller checks and logs instead.
std::unique_ptr<uint8_t[]> allocate(size_t bytes) { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]); }

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A picture file opened for reading, with its size; only a regular file is
// opened, so a FIFO or a device named like a picture never holds the caller.
FilePtr open_picture(const char* path, long long* size)
{
    struct stat st;
    // A negative fd with EINVAL is logged as not a regular file, any other errno by its text.
    int fd = open_regular_file(path, &st);
    if (fd < 0) {
        const int error = errno;
        LOG_ERROR << " opening input file " << log_text(path) << " "
                  << (error == EINVAL ? "not a regular file" : strerror(error));
        return nullptr;
    }
    // On fdopen failure the descriptor is closed here and the null FilePtr returned is taken as
    // failure by callers.
    FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    *size = static_cast<long long>(st.st_size);
    return FilePtr(f);
}

bool file_size_allowed(long long size, const char* path)
{
    if (size <= static_cast<long long>(kMaxPictureFileBytes)) return true;
    LOG_ERROR << " picture file " << log_text(path) << " too large: " << size << " bytes, limit "
              << kMaxPictureFileBytes;
    return false;
}

struct TjCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// libpng reports errors through these; the read below recovers with longjmp.
void png_error_to_log(png_structp png, png_const_charp message)
{
    // libpng needs its error handler not to return: png_longjmp goes back to the setjmp in
    // read_png_rows, which frees its buffers and returns -1.
    LOG_ERROR << " png error: " << message;
    png_longjmp(png, 1);
}

void png_warning_to_log(png_structp, png_const_charp message) { LOG_DEBUG << " png warning: " << message; }

// The libpng part of decode_png_file, kept free of C++ objects with
// destructors because an error leaves it through longjmp.
int read_png_rows(png_structp png, png_infop info, FILE* f, const char* path, uint8_t** pixels_out, uint32_t* w_out,
                  uint32_t* h_out)
{
    // volatile so the values set after setjmp are still seen by the cleanup branch after a
    // longjmp; null at first, so an early failure deletes nothing.
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        LOG_ERROR << " setjmp failed ";
        delete[] pixels;
        delete[] rows;
        return -1;
    }
    png_init_io(png, f);
    // The caller has already read and checked the first 8 bytes of this file.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (!picture_size_allowed(width, height, path)) png_longjmp(png, 1);
    // The transforms that follow bring every colour type to 8-bit blue, green, red, alpha; a
    // palette picture, for example, becomes RGB, gets an 0xff filler after each pixel and is
    // swapped to BGR.
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE)
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // The planes take blue first, as the JPEG pictures are decoded.
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The buffer below is sized at 4 bytes a pixel, so the transforms must have produced exactly
    // that: a 640-wide picture must give 2560-byte rows.
    if (png_get_rowbytes(png, info) != size_t{width} * 4) {
        LOG_ERROR << " unexpected png row size " << png_get_rowbytes(png, info);
        png_longjmp(png, 1);
    }

    pixels = new (std::nothrow) uint8_t[picture_bytes(width, height)];
    if (!pixels) {
        LOG_ERROR << " malloc for image data failed ";
        png_longjmp(png, 1);
    }
    rows = new (std::nothrow) png_bytep[height];
    if (!rows) {
        LOG_ERROR << " malloc for row_pointers failed ";
        png_longjmp(png, 1);
    }
    // Each row pointer addresses its slice of the one pixel block, y * width * 4 bytes in; the
    // pointer array is needed only during the read.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + size_t{y} * width * 4;
    png_read_image(png, rows);
    delete[] rows;
    *pixels_out = pixels;
    *w_out = width;
    *h_out = height;
    return 0;
}

} // namespace

bool picture_size_allowed(uint64_t width, uint64_t height, const char* path)
{
    // Both sides must be non-zero and at most kMaxPictureSide: 8192x8192 passes (a 256 MiB pixel
    // block), while 8193x1 or 0x100 is refused.
    if (width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide) return true;
    LOG_ERROR << " picture " << log_text(path) << " refused: " << width << "x" << height << ", limit "
              << kMaxPictureSide << " a side";
    return false;
}

int read_picture_file(const char* path, PictureFile& out)
{
    long long size = 0;
    FilePtr f = open_picture(path, &size);
    if (!f) return -1;
    if (size <= 0) {
        LOG_ERROR << "determining input file size, Input file contains no data";
        return -1;
    }
    if (!file_size_allowed(size, path)) return -1;
    std::unique_ptr<uint8_t[]> data = allocate(static_cast<size_t>(size));
    if (!data) {
        LOG_ERROR << "allocating JPEG buffer";
        return -1;
    }
    // One item of the whole size is read, so a short read yields 0 items and fails.
    if (fread(data.get(), static_cast<size_t>(size), 1, f.get()) < 1) {
        LOG_ERROR << "reading input file";
        return -1;
    }
    out.data = std::move(data);
    out.size = static_cast<size_t>(size);
    return 0;
}

int count_jpeg_scans(const uint8_t* data, size_t size, int limit)
{
    int scans = 0;
    size_t at = 0;
    // Stops once the count passes limit, so the result is at most limit + 1, enough to show the
    // limit was exceeded without walking the rest of the file.
    while (scans <= limit && at < size) {
        // The next marker. Between markers lies a scan's coded data, where
        // 0xFF is followed by a stuffed zero or a restart marker.
        const void* found = memchr(data + at, 0xFF, size - at);
        if (!found) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
        if (at + 1 >= size) break;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) { // fill byte
            at += 1;
            continue;
        }
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2; // no length follows these
            continue;
        }
        if (marker == 0xD9) break; // the end of the picture
        // Only a scan's header is skipped by the length below; its coded data is passed over by
        // the memchr search for the next marker.
        if (marker == 0xDA) ++scans;
        // The big-endian length counts its own two bytes but not the marker: FF E0 00 10 at offset
        // 2 moves at to 2 + 2 + 16 = 20. Each pass moves at forward, so the loop ends.
        if (at + 4 > size) break;
        at += 2 + (size_t{data[at + 2]} << 8 | data[at + 3]); // the segment, by its length
    }
    return scans;
}

int decode_jpeg_file(const char* path, PictureBuffer& out)
{
    PictureFile file;
    if (read_picture_file(path, file) != 0) return -1;
    std::unique_ptr<void, TjCloser> tj(tjInitDecompress());
    if (!tj) {
        LOG_ERROR << " tjInitDecompress failed " << tjGetErrorStr2(nullptr);
        return -1;
    }
    int width = 0, height = 0, subsamp = 0, colourspace = 0;
    unsigned long size = static_cast<unsigned long>(file.size);
    // Only the header is read here, so the size check and scan count can refuse the picture before
    // pixels are allocated.
    if (tjDecompressHeader3(tj.get(), file.data.get(), size, &width, &height, &subsamp, &colourspace) < 0) {
        LOG_ERROR << "header file error, errorStr " << tjGetErrorStr2(tj.get()) << ",errorCode "
                  << tjGetErrorCode(tj.get());
        return -1;
    }
    if (!picture_size_allowed(static_cast<uint64_t>(width), static_cast<uint64_t>(height), path)) return -1;
    if (count_jpeg_scans(file.data.get(), file.size, kMaxJpegScans) > kMaxJpegScans) {
        LOG_ERROR << " picture " << log_text(path) << " refused: more than " << kMaxJpegScans << " scans";
        return -1;
    }
    // Sized from the checked header, 8294400 bytes for 1920x1080; the pitch of 0 given below makes
    // TurboJPEG use width * 4, matching this buffer.
    std::unique_ptr<uint8_t[]> pixels = allocate(picture_bytes(width, height));
    if (!pixels) {
        LOG_ERROR << "sw_out_buf is NULL";
        return -1;
    }
    // The library's own limit on scans (500) stands behind the count above.
    if (tjDecompress2(tj.get(), file.data.get(), size, pixels.get(), width, 0, height, TJPF_BGRA, TJFLAG_LIMITSCANS) <
        0) {
        // A fatal error and a warning both refuse the picture; only the log text differs.
        if (tjGetErrorCode(tj.get()) == TJERR_FATAL)
            LOG_ERROR << "error : decompress to yuv failed " << tjGetErrorStr2(tj.get()) << ",errorCode "
                      << tjGetErrorCode(tj.get());
        else
            LOG_ERROR << "warning : errorStr " << tjGetErrorStr2(tj.get()) << ",errorCode " << tjGetErrorCode(tj.get());
        return -1;
    }
    out.pixels = std::move(pixels);
    out.width = static_cast<uint32_t>(width);
    out.height = static_cast<uint32_t>(height);
    return 0;
}

int decode_png_file(const char* path, PictureBuffer& out)
{
    if (!path) return -1;
    long long size = 0;
    FilePtr f = open_picture(path, &size);
    if (!f || !file_size_allowed(size, path)) return -1;
    // Read here so a non-PNG file is refused before any libpng structure exists.
    png_byte signature[8];
    if (fread(signature, 1, sizeof(signature), f.get()) != sizeof(signature)) {
        LOG_ERROR << " fread error ";
        return -1;
    }
    if (png_sig_cmp(signature, 0, sizeof(signature)) != 0) {
        LOG_ERROR << " File " << log_text(path) << " is not recognized as a PNG file";
        return -1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_to_log, png_warning_to_log);
    if (!png) {
        LOG_ERROR << " png_create_read_struct failed ";
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        LOG_ERROR << " png_create_info_struct failed ";
        png_destroy_read_struct(&png, nullptr, nullptr);
        return -1;
    }
    uint8_t* pixels = nullptr;
    uint32_t width = 0, height = 0;
    int ret = read_png_rows(png, info, f.get(), path, &pixels, &width, &height);
    // Both libpng structures go on either outcome; pixels was allocated apart from them and passes
    // to out.pixels.
    png_destroy_read_struct(&png, &info, nullptr);
    if (ret != 0) return -1;
    out.pixels.reset(pixels);
    out.width = width;
    out.height = height;
    return 0;
}

const char* spot_format_name(SpotFormat format) { return format == SpotFormat::Png ? "PNG" : "BMP"; }

bool spot_signature_is(const uint8_t* data, size_t size, SpotFormat format)
{
    static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const uint8_t kBmp[] = {'B', 'M'};
    const uint8_t* signature = format == SpotFormat::Png ? kPng : kBmp;
    const size_t length = format == SpotFormat::Png ? sizeof kPng : sizeof kBmp;
    // Null data or fewer bytes than the signature give false; BMP needs 2 bytes, PNG 8.
    return data && size >= length && memcmp(data, signature, length) == 0;
}

bool spot_file_is(const char* path, SpotFormat format)
{
    long long size = 0;
    FilePtr f = open_picture(path, &size);
    if (!f) return false;
    uint8_t head[8] = {};
    const size_t got = fread(head, 1, sizeof head, f.get());
    return spot_signature_is(head, got, format);
}

int decode_spot_file(const char* path, SpotFormat format, spot::image& out, const char* tag)
{
    PictureFile file;
    if (read_picture_file(path, file) != 0) return -1;
    // Past the signature, the library can only take the picture for the
    // format it names.
    if (!spot_signature_is(file.data.get(), file.size, format)) {
        LOG_ERROR << tag << " " << log_text(path) << " is not a " << spot_format_name(format) << " picture";
        return -1;
    }
    int width = 0, height = 0;
    // The size comes from the header before load, so an oversized picture is refused before the
    // library decodes it.
    if (!spot::image::info(file.data.get(), file.size, width, height)) {
        LOG_ERROR << tag << " " << log_text(path) << " is no picture";
        return -1;
    }
    if (!picture_size_allowed(static_cast<uint64_t>(width), static_cast<uint64_t>(height), path)) return -1;
    if (!out.load(file.data.get(), file.size)) {
        LOG_ERROR << tag << " " << log_text(path) << " load failed: " << out.error();
        return -1;
    }
    return 0;
}

int copy_picture(const uint8_t* pixels, uint32_t w, uint32_t h, void* dst, int dst_fd, int dst_w, int dst_h,
                 int dst_stride)
{
    // The source has no descriptor and is addressed by pointer, with rows exactly w pixels.
    rga_info_t src{}, out{};
    src.fd = -1;
    src.virAddr = const_cast<uint8_t*>(pixels);
    rga_set_rect(&src.rect, 0, 0, static_cast<int>(w), static_cast<int>(h), static_cast<int>(w), static_cast<int>(h),
                 RK_FORMAT_ARGB_8888);
    // A descriptor of 0 or less becomes -1, leaving the target addressed through dst.
    out.fd = dst_fd > 0 ? dst_fd : -1;
    out.virAddr = dst;
    // The target rectangle is the whole target, so the blit scales w x h to dst_w x dst_h; both
    // sides share one format.
    rga_set_rect(&out.rect, 0, 0, dst_w, dst_h, dst_stride, dst_h, RK_FORMAT_ARGB_8888);
    if (!pixels || c_RkRgaBlit(&src, &out, nullptr) != 0) {
        LOG_ERROR << "rga copy blit failed";
        return -1;
    }
    return 0;
}

int is_jpeg_supported(const char* path)
{
    if (!path) return -1;
    PictureBuffer picture;
    // The picture is fully decoded and its pixels dropped at scope end, so the check costs a full
    // decode.
    if (decode_jpeg_file(path, picture) != 0) return -1;
    LOG_DEBUG << " jpeg file:" << log_text(path) << " supported...";
    return 0;
}
