// Picture decoders: every format comes out blue, green, red, alpha with the
// colours of the file; broken and oversized files are refused.
#include "rkdrm/picture_decode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/jpeg_scans.h"
#include "common/log_capture.h"
#include "test_pictures.h"

using namespace test_pictures;

namespace {

class PictureDecode : public ::testing::Test {
protected:
    std::string log() const { return log_.str(); }
    TempDir dir_;
    LogCapture log_;
};

// 0xRRGGBB of a decoded pixel, and its alpha.
uint32_t rgb_at(const uint8_t* bgra, uint32_t w, uint32_t x, uint32_t y)
{
    const uint8_t* p = bgra + (size_t(y) * w + x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The one-file image library as a USB-disk PNG (SpotPng) or BMP (SpotBmp).
enum class Decoder { Jpeg, Png, SpotPng, SpotBmp };

int decode(Decoder d, const std::string& path, PictureBuffer& out)
{
    if (d == Decoder::Jpeg) return decode_jpeg_file(path.c_str(), out);
    if (d == Decoder::Png) return decode_png_file(path.c_str(), out);
    spot::image image;
    const SpotFormat format = d == Decoder::SpotPng ? SpotFormat::Png : SpotFormat::Bmp;
    if (decode_spot_file(path.c_str(), format, image, "test") != 0) return -1;
    const uint8_t* px = image.bgra();
    out.width = uint32_t(image.w);
    out.height = uint32_t(image.h);
    out.pixels.reset(new uint8_t[size_t(image.w) * image.h * 4]);
    memcpy(out.pixels.get(), px, size_t(image.w) * image.h * 4);
    return 0;
}

struct FormatCase {
    const char* file;
    Decoder decoder;
};
const FormatCase kFormats[] = {
    {"red.jpg", Decoder::Jpeg},
    {"red.png", Decoder::Png},
    {"red.png", Decoder::SpotPng},
    {"red.bmp", Decoder::SpotBmp},
};

TEST_F(PictureDecode, EveryFormatGivesItsColoursBlueFirstWithOpaqueAlpha)
{
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.file);
        std::string path = make_picture(dir_, c.file, 64, 48, [](int x, int y) { return quadrant_colour(x, y, 64, 48); });
        PictureBuffer picture;
        ASSERT_EQ(decode(c.decoder, path, picture), 0) << log();
        ASSERT_EQ(picture.width, 64u);
        ASSERT_EQ(picture.height, 48u);
        const uint8_t* px = picture.pixels.get();
        EXPECT_LE(colour_distance(rgb_at(px, 64, 8, 8), kRed), 12);
        EXPECT_LE(colour_distance(rgb_at(px, 64, 56, 8), kGreen), 12);
        EXPECT_LE(colour_distance(rgb_at(px, 64, 8, 40), kBlue), 12);
        EXPECT_LE(colour_distance(rgb_at(px, 64, 56, 40), kWhite), 12);
        EXPECT_EQ(px[3], 255);
    }
}

TEST_F(PictureDecode, GreyDeepAndPalettePngsBecomeColourWithTheirTransparency)
{
    // Grey and 16 bits a sample, as ffmpeg writes them.
    std::string ppm = dir_.path("grey.ppm"), grey = dir_.path("grey.png"), deep = dir_.path("deep.png");
    write_ppm(ppm, 8, 8, [](int, int) { return 0x808080u; });
    ASSERT_EQ(run_program({"ffmpeg", "-loglevel", "error", "-y", "-i", ppm, "-pix_fmt", "gray", grey}).status, 0);
    PictureBuffer picture;
    ASSERT_EQ(decode_png_file(grey.c_str(), picture), 0);
    EXPECT_EQ(rgb_at(picture.pixels.get(), 8, 3, 3), 0x808080u);
    EXPECT_EQ(picture.pixels[3], 255);
    write_ppm(ppm, 8, 8, [](int, int) { return 0xc01020u; });
    ASSERT_EQ(run_program({"ffmpeg", "-loglevel", "error", "-y", "-i", ppm, "-pix_fmt", "rgb48be", deep}).status, 0);
    ASSERT_EQ(decode_png_file(deep.c_str(), picture), 0);
    EXPECT_LE(colour_distance(rgb_at(picture.pixels.get(), 8, 5, 5), 0xc01020u), 1); // ffmpeg widens 8 to 16 bits

    // Two colours, the first one transparent (a tRNS entry).
    std::string palette = dir_.path("palette.png");
    write_palette_png(palette, 4, 1, kGreen, 0, kRed, [](int x, int) { return x == 1 || x == 2 ? 1 : 0; });

    ASSERT_EQ(decode_png_file(palette.c_str(), picture), 0) << log();
    const uint8_t* px = picture.pixels.get();
    EXPECT_EQ(px[3], 0);
    EXPECT_EQ(rgb_at(px, 4, 1, 0), 0xff0000u);
    EXPECT_EQ(px[4 * 1 + 3], 255);
    EXPECT_EQ(px[4 * 3 + 3], 0);
}

// A bad file of each kind, for each decoder: refused, nothing allocated for
// the size its header claims.
TEST_F(PictureDecode, BadFilesAreRefused)
{
    struct Source {
        const char* file;
        Decoder decoder;
        uint32_t claimed; // the largest size the format's header can claim that is still too large
    };
    const Source sources[] = {
        {"ok.jpg", Decoder::Jpeg, 40000},
        {"ok.png", Decoder::Png, 40000},
        {"ok.png", Decoder::SpotPng, 40000},
        {"ok.bmp", Decoder::SpotBmp, 40000},
    };
    for (const Source& s : sources) {
        std::string good = make_picture(dir_, s.file, 64, 64, [](int x, int y) { return quadrant_colour(x, y, 64, 64); });
        std::string ext = std::string(s.file).substr(2);
        const std::string bad[] = {
            claim_size(good, dir_.path("huge" + ext), s.claimed, s.claimed),
            truncated(good, dir_.path("half" + ext)),
            dir_.write("text" + ext, "this is not a picture at all, only some words\n"),
            dir_.write("empty" + ext, ""),
            dir_.path("missing" + ext),
        };
        for (const std::string& path : bad) {
            SCOPED_TRACE(path);
            PictureBuffer picture;
            EXPECT_EQ(decode(s.decoder, path, picture), -1);
            EXPECT_TRUE(picture.empty());
        }
    }
    EXPECT_NE(log().find("determining input file size, Input file contains no data"), std::string::npos);
    EXPECT_NE(log().find("40000x40000, limit 8192"), std::string::npos) << log();
}

// The one-file library takes a file for whatever its bytes look like; a
// USB-disk picture goes to it only as the format its name says, and only
// when its signature says the same. A name is written to the log with its
// control bytes as \xHH.
TEST_F(PictureDecode, TheOneFileLibraryDecodesOnlyTheFormatAsked)
{
    const std::string jpeg = make_flat(dir_, "red.jpg", kRed), png = make_flat(dir_, "red.png", kRed),
                      bmp = make_flat(dir_, "red.bmp", kRed), webp = make_flat(dir_, "red.webp", kRed);
    struct Case {
        std::string file;
        Decoder decoder;
        const char* refusal; // empty: decoded
    } cases[] = {
        {png, Decoder::SpotPng, ""},
        {bmp, Decoder::SpotBmp, ""},
        {jpeg, Decoder::SpotPng, "is not a PNG picture"},
        {jpeg, Decoder::SpotBmp, "is not a BMP picture"},
        {png, Decoder::SpotBmp, "is not a BMP picture"},
        {bmp, Decoder::SpotPng, "is not a PNG picture"},
        {webp, Decoder::SpotPng, "is not a PNG picture"},
    };
    for (const Case& c : cases) {
        // Named as the format asked, with an escape sequence in the name.
        const std::string named =
            write_bytes(dir_.path(std::string("slide\x1b[2J.") + (c.decoder == Decoder::SpotPng ? "png" : "bmp")),
                        bytes_of(c.file));
        SCOPED_TRACE(c.file + " as " + named);
        const size_t logged_before = log().size();
        PictureBuffer picture;
        if (*c.refusal == '\0') {
            ASSERT_EQ(decode(c.decoder, named, picture), 0) << log();
            EXPECT_LE(colour_distance(rgb_at(picture.pixels.get(), picture.width, 8, 8), kRed), 12);
            continue;
        }
        EXPECT_EQ(decode(c.decoder, named, picture), -1);
        EXPECT_TRUE(picture.empty());
        const std::string logged = log().substr(logged_before);
        EXPECT_NE(logged.find("slide\\x1b[2J." + named.substr(named.size() - 3) + " " + c.refusal), std::string::npos)
            << logged;
        EXPECT_EQ(logged.find('\x1b'), std::string::npos);
    }
}

TEST_F(PictureDecode, FilesOver32MegabytesAreRefusedUnread)
{
    std::string good = make_flat(dir_, "big.jpg", kRed);
    std::vector<uint8_t> head = bytes_of(good);
    std::string big = write_bytes(dir_.path("big.jpg"), head);
    ASSERT_EQ(truncate(big.c_str(), off_t{33} << 20), 0); // sparse: no disk used
    std::string big_png = dir_.path("big.png");
    write_bytes(big_png, bytes_of(make_flat(dir_, "small.png", kRed)));
    ASSERT_EQ(truncate(big_png.c_str(), off_t{33} << 20), 0);

    PictureBuffer picture;
    EXPECT_EQ(decode_jpeg_file(big.c_str(), picture), -1);
    EXPECT_EQ(decode_png_file(big_png.c_str(), picture), -1);
    spot::image image;
    EXPECT_EQ(decode_spot_file(big_png.c_str(), SpotFormat::Png, image, "test"), -1);
    EXPECT_NE(log().find("too large: 34603008 bytes"), std::string::npos) << log();
}

TEST_F(PictureDecode, OnlyACompleteJpegIsSupported)
{
    std::string jpeg = make_flat(dir_, "ok.jpg", kGreen);
    std::string png_named_jpeg = dir_.path("png.jpg");
    write_bytes(png_named_jpeg, bytes_of(make_flat(dir_, "real.png", kGreen)));

    // CMYK, as print software writes it; the planes take no CMYK.
    std::vector<uint8_t> cmyk_pixels(16 * 16 * 4, 0x40);
    unsigned char* cmyk_jpeg = nullptr;
    unsigned long cmyk_size = 0;
    tjhandle tj = tjInitCompress();
    ASSERT_EQ(tjCompress2(tj, cmyk_pixels.data(), 16, 0, 16, TJPF_CMYK, &cmyk_jpeg, &cmyk_size, TJSAMP_444, 90, 0), 0);
    std::string cmyk = write_bytes(dir_.path("cmyk.jpg"), std::vector<uint8_t>(cmyk_jpeg, cmyk_jpeg + cmyk_size));
    tjFree(cmyk_jpeg);
    tjDestroy(tj);

    EXPECT_EQ(is_jpeg_supported(jpeg.c_str()), 0);
    EXPECT_NE(log().find(" jpeg file:" + jpeg + " supported..."), std::string::npos);
    EXPECT_EQ(is_jpeg_supported(png_named_jpeg.c_str()), -1);
    EXPECT_EQ(is_jpeg_supported(truncated(jpeg, dir_.path("half.jpg")).c_str()), -1);
    EXPECT_EQ(is_jpeg_supported(cmyk.c_str()), -1);
    EXPECT_EQ(is_jpeg_supported(dir_.path("missing.jpg").c_str()), -1);
    EXPECT_EQ(is_jpeg_supported(nullptr), -1);
}

// A 1024x1024 picture of fine detail, saved progressive as editors save it
// (jpegtran's ten scans).
std::string progressive_picture(const TempDir& dir, const std::string& name)
{
    std::string baseline = make_picture(dir, name + ".base.jpg", 1024, 1024, [](int x, int y) {
        return uint32_t((x * 7 ^ y * 13) & 0xff) << 16 | uint32_t((x * y) & 0xff) << 8 | uint32_t((x + y) & 0xff);
    });
    ProgramRun run = run_program({"jpegtran", "-progressive", "-outfile", dir.path(name), baseline});
    EXPECT_EQ(run.status, 0) << run.err;
    return dir.path(name);
}

// The fastest of three decodes, in seconds, and its result.
double fastest_decode(const std::string& path, int* result)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        PictureBuffer picture;
        auto start = std::chrono::steady_clock::now();
        *result = decode_jpeg_file(path.c_str(), picture);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Every JPEG the box decodes (boot pictures on a disk, uploaded pictures,
// slides, its own pictures) comes through decode_jpeg_file: one of 3,000
// scans is refused in less time than a real picture of its size takes.
TEST_F(PictureDecode, AJpegOfThousandsOfScansIsRefusedBeforeItIsDecoded)
{
    const std::string real = progressive_picture(dir_, "real.jpg");
    const std::string hostile = write_bytes(dir_.path("scans.jpg"), with_empty_scans(bytes_of(real), 3000));
    int real_result = -1, hostile_result = 0;
    const double real_time = fastest_decode(real, &real_result);
    const double hostile_time = fastest_decode(hostile, &hostile_result);
    EXPECT_EQ(real_result, 0) << log();
    EXPECT_EQ(hostile_result, -1);
    EXPECT_NE(log().find(hostile + " refused: more than 64 scans"), std::string::npos) << log();
    EXPECT_LT(hostile_time, real_time) << "3,000 scans: " << hostile_time * 1000 << " ms, a real picture of ten "
                                       << real_time * 1000 << " ms";
    EXPECT_EQ(is_jpeg_supported(hostile.c_str()), -1);
}

// The scans are counted as djpeg reads them, up to one past the limit:
// restart markers, stuffed bytes and a thumbnail inside an APP1 segment are
// no scans, so that no real picture is taken for one of too many scans.
TEST_F(PictureDecode, ScansAreCountedAsDjpegReadsThem)
{
    if (!installed("djpeg") || !installed("jpegtran")) GTEST_SKIP() << "djpeg and jpegtran are needed";
    const std::string progressive = progressive_picture(dir_, "p.jpg");
    const std::string baseline = dir_.path("p.jpg.base.jpg");
    ProgramRun restarts = run_program({"jpegtran", "-progressive", "-restart", "1", "-outfile",
                                       dir_.path("restarts.jpg"), baseline});
    ASSERT_EQ(restarts.status, 0) << restarts.err;
    // A camera's picture: its progressive thumbnail in an Exif segment.
    ProgramRun small = run_program({"jpegtran", "-progressive", "-outfile", dir_.path("small.jpg"),
                                    make_flat(dir_, "flat.jpg", kBlue)});
    ASSERT_EQ(small.status, 0) << small.err;
    const std::vector<uint8_t> thumbnail = bytes_of(dir_.path("small.jpg"));
    std::vector<uint8_t> camera = bytes_of(baseline);
    std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), thumbnail.begin(), thumbnail.end());
    put_be16(app1, 2, uint32_t(app1.size() - 2));
    camera.insert(camera.begin() + 2, app1.begin(), app1.end());

    const std::string cases[] = {
        baseline,
        progressive,
        dir_.path("restarts.jpg"),
        write_bytes(dir_.path("camera.jpg"), camera),
        write_bytes(dir_.path("60.jpg"), with_empty_scans(bytes_of(progressive), 50)),
        write_bytes(dir_.path("100.jpg"), with_empty_scans(bytes_of(progressive), 90)),
    };
    for (const std::string& path : cases) {
        ProgramRun trace = run_program({"djpeg", "-verbose", "-verbose", "-outfile", "/dev/null", path});
        int djpeg_scans = 0;
        for (size_t at = 0; (at = trace.err.find("Start Of Scan", at)) != std::string::npos; ++at) ++djpeg_scans;
        ASSERT_GT(djpeg_scans, 0) << path << trace.err;
        std::vector<uint8_t> bytes = bytes_of(path);
        EXPECT_EQ(count_jpeg_scans(bytes.data(), bytes.size(), kMaxJpegScans),
                  std::min(djpeg_scans, kMaxJpegScans + 1))
            << path;
    }
}

TEST_F(PictureDecode, CopyStretchesOverTheWholeTarget)
{
    // 2x2 quadrants stretched over 40x30 pixels in rows of 48.
    const uint8_t src[16] = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255};
    std::vector<uint8_t> dst(48 * 30 * 4, 0x11);
    ASSERT_EQ(copy_picture(src, 2, 2, dst.data(), -1, 40, 30, 48), 0);
    EXPECT_LE(colour_distance(rgb_at(dst.data(), 48, 0, 0), kRed), 8);
    EXPECT_LE(colour_distance(rgb_at(dst.data(), 48, 39, 0), kGreen), 8);
    EXPECT_LE(colour_distance(rgb_at(dst.data(), 48, 0, 29), kBlue), 8);
    EXPECT_LE(colour_distance(rgb_at(dst.data(), 48, 39, 29), kWhite), 8);
    EXPECT_EQ(dst[(0 * 48 + 40) * 4], 0x11); // the row's padding is not written

    EXPECT_EQ(copy_picture(nullptr, 2, 2, dst.data(), -1, 40, 30, 48), -1);
    EXPECT_NE(log().find("rga copy blit failed"), std::string::npos);
}

} // namespace
