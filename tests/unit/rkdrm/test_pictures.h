#pragma once

// Test pictures: made by ffmpeg from a PPM the test writes (so the expected
// colours are the test's own), and broken copies of them.

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/program.h"
#include "common/temp_dir.h"

namespace test_pictures {

constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff;

// Red, green / blue, white quadrants.
inline uint32_t quadrant_colour(int x, int y, int w, int h)
{
    bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
}

inline void write_ppm(const std::string& path, int w, int h, const std::function<uint32_t(int, int)>& rgb)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t c = rgb(x, y);
            out.put(char(c >> 16)).put(char(c >> 8)).put(char(c));
        }
}

// A picture file in the format its extension names (jpg, png, webp, bmp).
inline std::string make_picture(const TempDir& dir, const std::string& name, int w, int h,
                                const std::function<uint32_t(int, int)>& rgb)
{
    std::string ppm = dir.path(name + ".ppm"), out = dir.path(name);
    write_ppm(ppm, w, h, rgb);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", ppm};
    std::string ext = name.substr(name.rfind('.') + 1);
    if (ext == "jpg") args.insert(args.end(), {"-q:v", "2", "-pix_fmt", "yuvj444p"});
    if (ext == "png" || ext == "bmp") args.insert(args.end(), {"-pix_fmt", "rgb24"});
    if (ext == "webp") args.insert(args.end(), {"-quality", "95"});
    args.insert(args.end(), {"-frames:v", "1", out});
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return out;
}

inline std::string make_flat(const TempDir& dir, const std::string& name, uint32_t rgb, int w = 64, int h = 48)
{
    return make_picture(dir, name, w, h, [rgb](int, int) { return rgb; });
}

inline std::vector<uint8_t> bytes_of(const std::string& path)
{
    std::string s = TempDir::read_file(path);
    return {s.begin(), s.end()};
}

inline std::string write_bytes(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                   static_cast<std::streamsize>(b.size()));
    return path;
}

inline void put_be16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void put_le16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    put_be16(b, at, v >> 16);
    put_be16(b, at + 2, v);
}
inline void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    put_le16(b, at, v);
    put_le16(b, at + 2, v >> 16);
}

// A copy of a picture whose header claims w x h (the pixel data unchanged).
inline std::string claim_size(const std::string& from, const std::string& to, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> b = bytes_of(from);
    std::string ext = from.substr(from.rfind('.') + 1);
    if (ext == "jpg") { // the frame header: FF C0 length precision height width
        for (size_t i = 2; i + 9 < b.size(); ++i)
            if (b[i] == 0xff && (b[i + 1] == 0xc0 || b[i + 1] == 0xc2)) {
                put_be16(b, i + 5, h);
                put_be16(b, i + 7, w);
                break;
            }
    } else if (ext == "png") { // IHDR right after the signature, with its CRC
        put_be32(b, 16, w);
        put_be32(b, 20, h);
        put_be32(b, 29, static_cast<uint32_t>(crc32(0, b.data() + 12, 17)));
    } else if (ext == "bmp") {
        put_le32(b, 18, w);
        put_le32(b, 22, h);
    } else if (ext == "webp") { // lossy key frame: 14-bit sizes
        put_le16(b, 26, w & 0x3fff);
        put_le16(b, 28, h & 0x3fff);
    }
    return write_bytes(to, b);
}

// The first half of a file.
inline std::string truncated(const std::string& from, const std::string& to)
{
    std::vector<uint8_t> b = bytes_of(from);
    b.resize(b.size() / 2);
    return write_bytes(to, b);
}

// A two-colour palette PNG written by libpng: pixel (x, y) takes entry
// index(x, y); entry 0 has alpha `alpha0`, entry 1 is opaque.
inline void write_palette_png(const std::string& path, int w, int h, uint32_t rgb0, uint8_t alpha0, uint32_t rgb1,
                              const std::function<int(int, int)>& index)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[2] = {{png_byte(rgb0 >> 16), png_byte(rgb0 >> 8), png_byte(rgb0)},
                            {png_byte(rgb1 >> 16), png_byte(rgb1 >> 8), png_byte(rgb1)}};
    png_set_PLTE(png, info, colours, 2);
    png_byte alpha[1] = {alpha0};
    png_set_tRNS(png, info, alpha, 1, nullptr);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) row[x] = png_byte(index(x, y));
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// Rough distance of two 0xRRGGBB colours: the largest channel difference.
inline int colour_distance(uint32_t a, uint32_t b)
{
    int worst = 0;
    for (int shift = 0; shift < 24; shift += 8)
        worst = std::max(worst, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    return worst;
}

} // namespace test_pictures
