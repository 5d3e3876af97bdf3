// Black-pillar measurement of Miracast pictures: a phone casting in portrait
// to a landscape stream sends its picture between black pillars, which the
// display crops away in its non-grid layouts.

#include <algorithm>
#include <vector>

#include "log/Logging.h"
#include "mpp/Codec.h"

namespace {

constexpr int kBlock = 10; // pixels tested at once

// Studio-range black with neutral colour: luma 14..19, both chroma bytes of
// the pixel's pair 127..129.
bool black_pixel(const unsigned char* luma, const unsigned char* chroma, int k)
{
    const unsigned char y = luma[k], u = chroma[2 * (k / 2)], v = chroma[2 * (k / 2) + 1];
    return y >= 14 && y <= 19 && u >= 127 && u <= 129 && v >= 127 && v <= 129;
}

// The first pixel of [from, to) that is not black, or -1.
int first_not_black(const unsigned char* luma, const unsigned char* chroma, int from, int to)
{
    for (int k = from; k < to; ++k)
        if (!black_pixel(luma, chroma, k)) return k;
    return -1;
}

} // namespace

int Codec::detect_one_line(unsigned char* luma, unsigned char* chroma, int count, int vstride, MYRECT_S& rect)
{
    if (count < 1 || !luma || !chroma) return -1;
    // The left edge: the first pixel that is not black, found block by block.
    int left = -1;
    for (int k = 0; k < count && left < 0; k += kBlock) left = first_not_black(luma, chroma, k, std::min(k + kBlock, count));
    if (left < 0) return -1; // all black
    LOG_DEBUG << "--->xstart :" << left;
    if (left == 0) {
        LOG_DEBUG << "--->xstart zero...";
        rect = MYRECT_S{};
        return -1;
    }
    rect.x = rect.left = left;
    // The right edge: the first whole block of black from there on.
    for (int k = left; k + kBlock <= count; k += kBlock) {
        if (first_not_black(luma, chroma, k, k + kBlock) >= 0) continue;
        rect.right = k;
        rect.width = static_cast<uint32_t>(k - rect.x);
        LOG_DEBUG << "--->xend: " << k;
        return 0;
    }
    return -1;
}

int Codec::black_boarder_detect(void* pic, int lines, int width, int height, int hor_stride, int ver_stride,
                                MYRECT_S& rect)
{
    if (!pic || lines < 1 || hor_stride <= 0 || ver_stride <= 0) return -1;
    auto* luma = static_cast<unsigned char*>(pic);
    unsigned char* chroma = luma + static_cast<size_t>(hor_stride) * static_cast<size_t>(ver_stride);
    // Every run reads the same top line; a line without the expected shape
    // gives no crop at all.
    std::vector<MYRECT_S> runs(static_cast<size_t>(lines), MYRECT_S{});
    int64_t sum_x = 0, sum_w = 0;
    for (MYRECT_S& r : runs) {
        if (detect_one_line(luma, chroma, hor_stride, ver_stride, r) != 0) return -1;
        sum_x += r.x;
        sum_w += r.width;
    }
    const int x = static_cast<int>(sum_x / lines), w = static_cast<int>(sum_w / lines);
    rect.x = (x + 15) & ~15;
    rect.y = 0;
    int crop_w = w;
    if (w % 16 != 0) {
        LOG_DEBUG << "-->adown " << (w & ~15);
        crop_w = (w & ~15) - 16;
    }
    rect.width = static_cast<uint32_t>(crop_w > 0 ? crop_w : 0);
    rect.height = static_cast<uint32_t>(height);
    LOG_DEBUG << "-->rect.x " << rect.x << " w " << rect.width;
    // The display needs a crop inside the picture with a size.
    if (crop_w <= 0 || height <= 0 || rect.x + crop_w > width) return -1;
    return 0;
}
