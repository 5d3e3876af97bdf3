#include "rga/rga.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drm/dmabuf.h"
#include "rga/im2d.h"

namespace {

// An NV12 picture in memory, painted in solid rectangles.
struct Nv12 {
    int w, h;
    std::vector<uint8_t> data;
    Nv12(int w_, int h_) : w(w_), h(h_), data(size_t(w_) * h_ * 3 / 2) {}
    void paint(int x, int y, int rw, int rh, uint8_t Y, uint8_t U, uint8_t V)
    {
        for (int r = y; r < y + rh; ++r) std::memset(&data[size_t(r) * w + x], Y, rw);
        for (int r = y / 2; r < (y + rh) / 2; ++r)
            for (int c = x; c < x + rw; c += 2) {
                data[size_t(w) * h + size_t(r) * w + c] = U;
                data[size_t(w) * h + size_t(r) * w + c + 1] = V;
            }
    }
    uint8_t y(int x, int row) const { return data[size_t(row) * w + x]; }
    uint8_t u(int x, int row) const { return data[size_t(w) * h + size_t(row / 2) * w + (x & ~1)]; }
};

rga_info_t info(void* addr, int x, int y, int w, int h, int ws, int hs, int format)
{
    rga_info_t i{};
    i.fd = -1;
    i.virAddr = addr;
    rga_set_rect(&i.rect, x, y, w, h, ws, hs, format);
    return i;
}

uint32_t px(const std::vector<uint32_t>& img, int w, int x, int y) { return img[size_t(y) * w + x] & 0xffffff; }

} // namespace

// A picture red on the left, blue on the right, turned and scaled into a window.
TEST(RgaBlit, CropsTurnsAndScalesNv12)
{
    Nv12 src(64, 32);
    src.paint(0, 0, 32, 32, 81, 90, 240); // red
    src.paint(32, 0, 32, 32, 41, 240, 110); // blue
    Nv12 dst(128, 128);
    dst.paint(0, 0, 128, 128, 16, 128, 128);

    // Turned 90 degrees clockwise: the left half comes out on top.
    rga_info_t s = info(src.data.data(), 0, 0, 64, 32, 64, 32, RK_FORMAT_YCbCr_420_SP);
    s.rotation = HAL_TRANSFORM_ROT_90;
    rga_info_t d = info(dst.data.data(), 32, 0, 32, 64, 128, 128, RK_FORMAT_YCbCr_420_SP);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    EXPECT_EQ(dst.y(40, 10), 81);
    EXPECT_EQ(dst.u(40, 10), 90);
    EXPECT_EQ(dst.y(40, 54), 41);
    EXPECT_EQ(dst.y(31, 10), 16); // outside the window: untouched
    EXPECT_EQ(dst.y(64, 10), 16);
    EXPECT_EQ(dst.y(40, 64), 16);

    // 270: the left half at the bottom; 180: the left half on the right.
    s.rotation = HAL_TRANSFORM_ROT_270;
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    EXPECT_EQ(dst.y(40, 54), 81);
    s.rotation = HAL_TRANSFORM_ROT_180;
    d = info(dst.data.data(), 0, 64, 64, 32, 128, 128, RK_FORMAT_YCbCr_420_SP);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    EXPECT_EQ(dst.y(50, 70), 81);
    EXPECT_EQ(dst.y(10, 70), 41);

    // A crop of the blue half alone, stretched.
    s = info(src.data.data(), 32, 0, 32, 32, 64, 32, RK_FORMAT_YCbCr_420_SP);
    d = info(dst.data.data(), 0, 0, 128, 128, 128, 128, RK_FORMAT_YCbCr_420_SP);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    EXPECT_EQ(dst.y(0, 0), 41);
    EXPECT_EQ(dst.y(127, 127), 41);
}

// A third of the size in both directions keeps the middle pixel of every
// three by three, luma and chroma, exactly as libyuv's own scaler samples
// it; into a window of a larger picture, whose rest stays as it was.
TEST(RgaBlit, ThirdOfTheSizeKeepsTheMiddleOfEachThreeByThree)
{
    const int W = 96, H = 48;
    Nv12 src(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) src.data[size_t(y) * W + x] = uint8_t(x * 7 + y * 13);
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W; ++x) src.data[size_t(W) * H + size_t(y) * W + x] = uint8_t(x * 5 + y * 3 + 1);
    Nv12 dst(64, 32);
    dst.paint(0, 0, 64, 32, 16, 128, 128);
    rga_info_t s = info(src.data.data(), 0, 0, W, H, W, H, RK_FORMAT_YCbCr_420_SP);
    rga_info_t d = info(dst.data.data(), 32, 16, W / 3, H / 3, 64, 32, RK_FORMAT_YCbCr_420_SP);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    for (int y = 0; y < H / 3; ++y)
        for (int x = 0; x < W / 3; ++x)
            ASSERT_EQ(dst.y(32 + x, 16 + y), uint8_t((3 * x + 1) * 7 + (3 * y + 1) * 13)) << x << "," << y;
    for (int y = 0; y < H / 6; ++y)
        for (int x = 0; x < W / 3; ++x) // U, V pairs: the middle pair of every three
            ASSERT_EQ(dst.data[size_t(64) * 32 + size_t(8 + y) * 64 + 32 + x],
                      uint8_t((3 * (x & ~1) + 2 + (x & 1)) * 5 + (3 * y + 1) * 3 + 1))
                << x << "," << y;
    EXPECT_EQ(dst.y(31, 16), 16);
    EXPECT_EQ(dst.y(32, 15), 16);

    std::vector<uint8_t> scaled(size_t(W / 3) * (H / 3) * 3 / 2);
    libyuv::NV12Scale(src.data.data(), W, src.data.data() + W * H, W, W, H, scaled.data(), W / 3,
                      scaled.data() + (W / 3) * (H / 3), W / 3, W / 3, H / 3, libyuv::kFilterBilinear);
    for (int y = 0; y < H / 3; ++y)
        ASSERT_EQ(0, memcmp(&scaled[size_t(y) * (W / 3)], &dst.data[size_t(16 + y) * 64 + 32], W / 3)) << y;
    for (int y = 0; y < H / 6; ++y)
        ASSERT_EQ(0, memcmp(&scaled[size_t(W / 3) * (H / 3) + size_t(y) * (W / 3)],
                            &dst.data[size_t(64) * 32 + size_t(8 + y) * 64 + 32], W / 3))
            << y;
}

TEST(RgaBlit, ConvertsBetweenNv12AndBothRgbOrders)
{
    Nv12 red(16, 16);
    red.paint(0, 0, 16, 16, 81, 90, 240);
    std::vector<uint32_t> argb(32 * 32), rgba(32 * 32);
    rga_info_t s = info(red.data.data(), 0, 0, 16, 16, 16, 16, RK_FORMAT_YCbCr_420_SP);
    rga_info_t d = info(argb.data(), 0, 0, 32, 32, 32, 32, RK_FORMAT_ARGB_8888);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    uint32_t p = px(argb, 32, 5, 5);
    EXPECT_GE((p >> 16) & 0xff, 250u) << std::hex << p; // bytes B, G, R: red in the high byte
    EXPECT_LE(p & 0xffff, 0x0404u);

    d = info(rgba.data(), 0, 0, 16, 16, 32, 32, RK_FORMAT_RGBA_8888);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    EXPECT_GE(reinterpret_cast<uint8_t*>(&rgba[0])[0], 250); // bytes R, G, B

    // Back to NV12 at a quarter of the size.
    Nv12 back(8, 8);
    s = info(argb.data(), 0, 0, 32, 32, 32, 32, RK_FORMAT_ARGB_8888);
    d = info(back.data.data(), 0, 0, 8, 8, 8, 8, RK_FORMAT_YCbCr_420_SP);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    EXPECT_NEAR(back.y(3, 3), 81, 2);
    EXPECT_NEAR(back.u(3, 3), 90, 2);

    // Same 32-bit code on both sides: the bytes as they are.
    std::vector<uint32_t> copy(32 * 32);
    s = info(rgba.data(), 0, 0, 32, 32, 32, 32, RK_FORMAT_RGBA_8888);
    d = info(copy.data(), 0, 0, 32, 32, 32, 32, RK_FORMAT_RGBA_8888);
    ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    EXPECT_EQ(copy, rgba);
}

TEST(RgaBlit, RefusesRectanglesOutsideTheirBuffer)
{
    std::vector<uint32_t> a(16 * 16), b(16 * 16);
    rga_info_t s = info(a.data(), 8, 0, 9, 16, 16, 16, RK_FORMAT_ARGB_8888);
    rga_info_t d = info(b.data(), 0, 0, 16, 16, 16, 16, RK_FORMAT_ARGB_8888);
    EXPECT_LT(c_RkRgaBlit(&s, &d, nullptr), 0);
    s.rect.width = 8;
    s.rotation = 1; // flips are not offered
    EXPECT_LT(c_RkRgaBlit(&s, &d, nullptr), 0);
    s.rotation = 0;
    EXPECT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);

    // A descriptor whose buffer is smaller than the surface it claims.
    int fd = memfd_create("small", 0);
    ASSERT_EQ(ftruncate(fd, 16 * 16 * 4 - 1), 0);
    d.fd = fd;
    EXPECT_LT(c_RkRgaBlit(&s, &d, nullptr), 0);
    ASSERT_EQ(ftruncate(fd, 16 * 16 * 4), 0);
    EXPECT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
    close(fd);
}

// Mappings of a memfd in this process, from /proc/self/maps.
static int mappings_of(ino_t file)
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        unsigned long inode = 0;
        fields >> range >> perms >> offset >> device >> inode;
        count += inode == file && line.find("memfd:") != std::string::npos;
    }
    return count;
}

// Buffers handed over by descriptor are blitted through their maker's one
// mapping, also when the descriptor is a copy; once the maker lets a buffer
// go, no mapping of it is left behind to hold its memory.
TEST(RgaBlit, UsesTheMakersMappingAndHoldsNoBufferItWasGiven)
{
    std::shared_ptr<DmaBuf> picture = DmaBuf::create(64 * 32 * 3 / 2, "rga-test-picture");
    std::shared_ptr<DmaBuf> window = DmaBuf::create(64 * 32 * 3 / 2, "rga-test-window");
    ASSERT_TRUE(picture && window);
    memset(picture->data, 81, 64 * 32);
    memset(picture->data + 64 * 32, 128, 64 * 16);
    const int copy = dup(picture->fd);
    for (int fd : {picture->fd, copy}) {
        rga_info_t s{}, d{};
        s.fd = fd;
        rga_set_rect(&s.rect, 0, 0, 64, 32, 64, 32, RK_FORMAT_YCbCr_420_SP);
        d.fd = window->fd;
        rga_set_rect(&d.rect, 0, 0, 32, 16, 64, 32, RK_FORMAT_YCbCr_420_SP);
        ASSERT_EQ(c_RkRgaBlit(&s, &d, nullptr), 0);
        EXPECT_EQ(window->data[15 * 64 + 31], 81);
        EXPECT_EQ(mappings_of(picture->file_ino), 1);
        EXPECT_EQ(mappings_of(window->file_ino), 1);
        memset(window->data, 0, 64 * 32);
    }
    close(copy);
    const ino_t gone = picture->file_ino;
    picture.reset();
    EXPECT_EQ(mappings_of(gone), 0);
}

TEST(RgaFill, FillsRgbAndNv12Rectangles)
{
    std::vector<uint32_t> argb(8 * 8, 0);
    rga_info_t d = info(argb.data(), 2, 2, 4, 4, 8, 8, RK_FORMAT_ARGB_8888);
    d.color = 0xff123456;
    ASSERT_EQ(c_RkRgaColorFill(&d), 0);
    EXPECT_EQ(argb[2 * 8 + 2], 0xff123456u);
    EXPECT_EQ(argb[1 * 8 + 2], 0u);
    EXPECT_EQ(argb[6 * 8 + 6], 0u);

    Nv12 yuv(8, 8);
    d = info(yuv.data.data(), 0, 0, 8, 8, 8, 8, RK_FORMAT_YCbCr_420_SP);
    d.color = 0xff000000; // black: studio range
    ASSERT_EQ(c_RkRgaColorFill(&d), 0);
    EXPECT_EQ(yuv.y(7, 7), 16);
    EXPECT_EQ(yuv.u(7, 7), 128);
}

TEST(ImBlend, SourceOverWithStraightAlphaAndRotation)
{
    // Text layer 4x2: left column opaque white, second half transparent, rest clear.
    std::vector<uint32_t> layer(4 * 2, 0);
    layer[0] = layer[4] = 0xffffffff;
    layer[1] = layer[5] = 0x80ffffff;
    std::vector<uint32_t> picture(4 * 4, 0xff0000ff); // blue, bytes B, G, R, A
    rga_buffer_t src = wrapbuffer_virtualaddr(layer.data(), 4, 2, RK_FORMAT_ARGB_8888, 4, 2);
    rga_buffer_t dst = wrapbuffer_virtualaddr(picture.data(), 4, 4, RK_FORMAT_ARGB_8888, 4, 4);
    rga_buffer_t none{};
    ASSERT_EQ(imblend_t(src, none, dst, IM_ALPHA_BLEND_SRC_OVER, 1), IM_STATUS_SUCCESS);
    EXPECT_EQ(picture[0] & 0xffffff, 0xffffffu);
    EXPECT_NEAR(int((picture[1] >> 16) & 0xff), 128, 1);
    EXPECT_EQ(picture[1] & 0xff, 0xffu);
    EXPECT_EQ(picture[2], 0xff0000ffu);
    EXPECT_EQ(picture[8], 0xff0000ffu); // below the layer

    // Turned 90 degrees the opaque column becomes the top row.
    std::fill(picture.begin(), picture.end(), 0xff0000ff);
    ASSERT_EQ(imblend_t(src, none, dst, IM_ALPHA_BLEND_SRC_OVER | IM_HAL_TRANSFORM_ROT_90, 1), IM_STATUS_SUCCESS);
    EXPECT_EQ(picture[0] & 0xffffff, 0xffffffu);
    EXPECT_EQ(picture[1] & 0xffffff, 0xffffffu);
    EXPECT_EQ(picture[2], 0xff0000ffu);
    EXPECT_NE(imblend_t(src, dst, dst, IM_ALPHA_BLEND_SRC_OVER, 1), IM_STATUS_SUCCESS);
}
