// The video input channel: NV12 pictures of the HDMI receiver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boxroot/box_root.h"
#include "rkmedia/paced_channel.h"

namespace {

// Upper limits checked by set_attr.
constexpr uint32_t kMaxSide = 4096;
constexpr uint32_t kMaxBuffers = 16;

// Rounds up to a multiple of 16, e.g. 1080 becomes 1088.
uint32_t align16(uint32_t v) { return (v + 15u) & ~15u; }

// 5 x 7 digits, one row a byte (bit 4 the leftmost column).
constexpr uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

class ViChannel : public PacedChannel {
public:
    // With a lag of 1, a late reader gets at most one period's backlog before pacing restarts.
    ViChannel() : PacedChannel("vi 0", 1) {}

    RK_S32 set_attr(const VI_CHN_ATTR_S* attr)
    {
        // Width and height must be even because NV12 chroma covers 2 x 2 pixels.
        if (!attr || !attr->pcVideoNode || attr->enPixFmt != IMAGE_TYPE_NV12 || attr->u32Width < 2 ||
            attr->u32Height < 2 || attr->u32Width > kMaxSide || attr->u32Height > kMaxSide || attr->u32Width % 2 ||
            attr->u32Height % 2 || attr->u32BufCnt == 0 || attr->u32BufCnt > kMaxBuffers)
            return RK_ERR_SYS_ILLEGAL_PARAM;
        std::lock_guard<std::mutex> guard(lock_);
        if (!attr_settable()) return RK_ERR_SYS_NOT_PERM;
        node_ = attr->pcVideoNode;
        width_ = attr->u32Width;
        height_ = attr->u32Height;
        count_ = attr->u32BufCnt;
        has_attr_ = true;
        return RK_SUCCESS;
    }

private:
    bool input_present(uint64_t& period_ns) override
    {
        // Pictures come only while the receiver locks on a signal of the
        // channel's size.
        ChipStatus chip = read_chip_status();
        // The signal must match the channel's size exactly, and a zero rate counts as no input.
        if (!chip.stable || chip.width != width_ || chip.height != height_ || chip.fps == 0) return false;
        // For example, 60 fps gives 16666666 ns.
        period_ns = 1000000000u / chip.fps;
        return true;
    }
    // The buffer uses the aligned strides, e.g. 1920 x 1080 gives 1920 * 1088 * 3 / 2 = 3133440
    // bytes.
    size_t buffer_size() const override { return size_t{align16(width_)} * align16(height_) * 3 / 2; }
    uint32_t buffer_count() const override { return count_; }
    std::string describe() const override
    {
        return std::to_string(width_) + "x" + std::to_string(height_) + " buffers " + std::to_string(count_);
    }

    void open_source() override
    {
        frames_ = 0;
        source_ = open(box_path(node_).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (source_ < 0) return;
        // The file holds tightly packed frames of width x height x 3 / 2 bytes, e.g. 3110400 for
        // 1920 x 1080, and only whole frames are counted.
        if (fstat(source_, &st) == 0 && S_ISREG(st.st_mode)) frames_ = static_cast<uint64_t>(st.st_size) / frame_bytes();
        // A node that is not a regular file, or one shorter than one frame, falls back to the
        // pattern.
        if (frames_ == 0) close_source();
    }
    void close_source() override
    {
        if (source_ >= 0) close(source_);
        source_ = -1;
        frames_ = 0;
    }

    size_t frame_bytes() const { return size_t{width_} * height_ * 3 / 2; }

    void fill(MediaBuffer& buffer, uint64_t index) override
    {
        const uint32_t hor = align16(width_), ver = align16(height_);
        buffer.image = true;
        // The info reports the aligned strides, which match how fill lays out the planes.
        buffer.info = MB_IMAGE_INFO_S{width_, height_, hor, ver, IMAGE_TYPE_NV12};
        // The index wraps over the file's frames. frames_ is nonzero whenever source_ is open, and
        // a failed read draws the pattern.
        if (source_ >= 0 && read_frame(index % frames_)) {
            // Rows of the file's tight frame into the buffer's strides.
            const uint8_t* src = scratch_.data();
            // Luma rows are width bytes in the file and hor bytes apart in the buffer.
            for (uint32_t y = 0; y < height_; ++y) memcpy(buffer.ptr + size_t{y} * hor, src + size_t{y} * width_, width_);
            src += size_t{width_} * height_;
            // The chroma plane starts after hor x ver luma bytes, which is where the reported
            // strides place it.
            uint8_t* uv = buffer.ptr + size_t{hor} * ver;
            // There are height/2 chroma rows, each width bytes of U,V pairs.
            for (uint32_t y = 0; y < height_ / 2; ++y) memcpy(uv + size_t{y} * hor, src + size_t{y} * width_, width_);
            return;
        }
        draw_pattern(buffer, index);
    }

    bool read_frame(uint64_t n)
    {
        // The member buffer is reused between frames.
        scratch_.resize(frame_bytes());
        const off_t at = static_cast<off_t>(n * frame_bytes());
        size_t done = 0;
        while (done < scratch_.size()) {
            // pread can return less than asked, so the loop continues. End of file or an error
            // gives false.
            ssize_t got = pread(source_, scratch_.data() + done, scratch_.size() - done, at + static_cast<off_t>(done));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    // Grey steps sliding right, a light bar crossing the picture and the
    // frame number in the top left corner.
    void draw_pattern(MediaBuffer& buffer, uint64_t index) const
    {
        const uint32_t hor = align16(width_), ver = align16(height_);
        // The bar moves 8 pixels per frame and wraps at the width.
        const uint32_t bar = static_cast<uint32_t>((index * 8) % width_);
        for (uint32_t y = 0; y < height_; ++y) {
            uint8_t* row = buffer.ptr + size_t{y} * hor;
            for (uint32_t x = 0; x < width_; ++x)
                row[x] = (x >= bar && x < bar + 16) ? 235 : static_cast<uint8_t>(16 + ((x + index * 4) / 64 % 8) * 24);
        }
        // The whole chroma plane, padding included, is set to 128, which has no colour.
        memset(buffer.ptr + size_t{hor} * ver, 128, size_t{hor} * ver / 2);
        // For example, a height of 1080 gives scale 9, so each digit is 45 x 63 pixels in a
        // 54-pixel-wide cell.
        const uint32_t scale = std::max<uint32_t>(1, height_ / 120);
        std::string digits = std::to_string(index);
        for (size_t d = 0; d < digits.size(); ++d)
            for (uint32_t r = 0; r < 7 * scale; ++r)
                for (uint32_t c = 0; c < 6 * scale; ++c) {
                    const uint32_t x = 8 + static_cast<uint32_t>(d) * 6 * scale + c, y = 8 + r;
                    if (x >= width_ || y >= height_) continue;
                    // Column c / scale of 5 is the gap between digits, and bit 4 is the leftmost
                    // column. Pixels that are off get 16, which draws a dark box behind the
                    // number.
                    const bool on = c / scale < 5 && (kDigits[digits[d] - '0'][r / scale] >> (4 - c / scale)) & 1;
                    buffer.ptr[size_t{y} * hor + x] = on ? 235 : 16;
                }
    }

    std::string node_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t count_ = 0;
    int source_ = -1;
    uint64_t frames_ = 0;
    std::vector<uint8_t> scratch_;
};

// This is the one video channel, built on first use.
ViChannel& channel() { static ViChannel vi; return vi; }

// Only pipe 0, channel 0 exists.
bool valid(VI_PIPE pipe, VI_CHN chn) { return pipe == 0 && chn == 0; }

} // namespace

RK_S32 RK_MPI_VI_SetChnAttr(VI_PIPE pipe, VI_CHN chn, const VI_CHN_ATTR_S* attr)
{
    return valid(pipe, chn) ? channel().set_attr(attr) : RK_ERR_SYS_ILLEGAL_PARAM;
}

RK_S32 RK_MPI_VI_EnableChn(VI_PIPE pipe, VI_CHN chn) { return valid(pipe, chn) ? channel().enable() : RK_ERR_SYS_ILLEGAL_PARAM; }

RK_S32 RK_MPI_VI_StartStream(VI_PIPE pipe, VI_CHN chn)
{
    return valid(pipe, chn) ? channel().start() : RK_ERR_SYS_ILLEGAL_PARAM;
}

RK_S32 RK_MPI_VI_DisableChn(VI_PIPE pipe, VI_CHN chn)
{
    return valid(pipe, chn) ? channel().disable() : RK_ERR_SYS_ILLEGAL_PARAM;
}

// The buffer call has no pipe, so only the channel number is checked.
MEDIA_BUFFER vi_get_buffer(RK_S32 chn, RK_S32 timeout_ms) { return chn == 0 ? channel().get(timeout_ms) : nullptr; }
