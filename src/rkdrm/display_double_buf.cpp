/*
 * Shows a single frame through two private NV12 buffers. drm_update_double_buf copies the frame's
 * crop with RGA into the back buffer, then commits it on the video plane as a non-blocking atomic
 * commit that asks for a page-flip event. drm_sync runs first and waits for the previous flip's
 * event, whose handler page_flip_done clears mWaitingForFlip. mFlipIdx names the buffer on screen
 * and only the other one is rewritten; a buffer is made again when the frame size changes.
 */
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <drm_fourcc.h>

#include "log/Logging.h"
#include "main.h"
#include "rga/rga.h"
#include "rkdrm/display.h"
#include "rkdrm/display_thread.h"
#include "rkdrm/plane_lock.h"

// A frame shown alone through two buffers of its own, flipped on the video
// plane with a completion event.

namespace {

// A flip is on screen within a frame period; six periods late the display
// is not answering.
constexpr int kFlipTimeoutMs = 100;

} // namespace

Display::update_bo* Display::create_bo_buf(const CDrmFrame* frame)
{
    if (!mDev || !frame) return nullptr;
    // calloc zeroes fb_id, and clear_update_bo skips rm_fb while it is 0.
    auto* buffer = static_cast<update_bo*>(calloc(1, sizeof(update_bo)));
    if (!buffer) {
        LOG_ERROR << " failed to calloc bo.";
        return nullptr;
    }
    uint32_t handles[4] = {}, pitches[4] = {}, offsets[4] = {};
    // The buffer is sized to the crop's width and height, not to the source strides.
    buffer->buf = bo_create(mDev->fd, DRM_FORMAT_NV12, frame->width, frame->height, handles, pitches, offsets);
    if (!buffer->buf) {
        free(buffer);
        return nullptr;
    }
    if (mDev->kms->add_fb2(frame->width, frame->height, DRM_FORMAT_NV12, handles, pitches, offsets, buffer->fb_id,
                           0) != 0) {
        LOG_ERROR << "failed to exec drmModeAddFb2.";
        bo_destroy(buffer->buf);
        free(buffer);
        return nullptr;
    }
    buffer->width = frame->width;
    buffer->height = frame->height;
    return buffer;
}

void Display::clear_update_bo(update_bo* buffer)
{
    if (!buffer) return;
    if (mDev && buffer->fb_id && mDev->kms->rm_fb(buffer->fb_id) != 0) LOG_ERROR << "failed to exec drmModeRmFB.";
    bo_destroy(buffer->buf);
    free(buffer);
}

void Display::page_flip_done(int, unsigned int, unsigned int, unsigned int, void* data)
{
    static_cast<Display*>(data)->mWaitingForFlip = false;
}

int Display::drm_sync()
{
    // No flip is pending, so there is nothing to wait for.
    if (!mWaitingForFlip) return 0;
    int ret = 0;
    if (mDev) {
        pollfd pfd{mDev->kms->event_fd(), POLLIN, 0};
        // poll gives 0 on timeout and -1 on error; both leave mWaitingForFlip set, and the frame
        // is dropped below.
        ret = poll(&pfd, 1, kFlipTimeoutMs);
        if (ret == 0) {
            LOG_ERROR << " DRM poll timeout";
        } else if (ret > 0) {
            drmEventContext context{};
            context.version = 2;
            context.page_flip_handler = page_flip_done;
            // page_flip_done casts its data back to a Display, which matches the request.user_data
            // set at commit.
            mDev->kms->handle_event(&context);
        }
    }
    if (mWaitingForFlip) {
        LOG_ERROR << " Dropping frame while waiting_for_flip";
        // The next frame does not wait for a flip that is not coming.
        mWaitingForFlip = false;
        return -1;
    }
    return 0;
}

int Display::drm_update_double_buf(CDrmFrame* frame)
{
    ContextLock layout(&CMirrorCtrl::layout_lock);
    PlaneLock lock;
    // The crop must fit inside the strides, and the sums are taken in 64 bits so they cannot wrap.
    // Example: crop_x 8, width 1920 and hor_stride 1920 give 1928, which is over the stride, so
    // the frame is rejected.
    if (!frame || !mDev || !mVideoPlane || !mCrtc || frame->width == 0 || frame->height == 0 ||
        uint64_t{frame->crop_x} + frame->width > frame->hor_stride ||
        uint64_t{frame->crop_y} + frame->height > frame->ver_stride)
        return -1;
    if (drm_sync() != 0) return -1;

    // Example: with mFlipIdx 0 the back buffer is 1; after a successful commit mFlipIdx becomes 1,
    // and the next frame writes buffer 0.
    const int back = mFlipIdx ^ 1;
    update_bo*& target = mUpdateBo[back];
    // A buffer of another size is freed, and a new one is made on the next line.
    if (target && (target->width != frame->width || target->height != frame->height)) {
        clear_update_bo(target);
        target = nullptr;
    }
    if (!target) target = create_bo_buf(frame);
    if (!target) return -1;

    rga_info_t src{}, dst{};
    src.fd = drm_frame_fd(*frame);
    rga_set_rect(&src.rect, frame->crop_x, frame->crop_y, frame->width, frame->height, frame->hor_stride,
                 frame->ver_stride, RK_FORMAT_YCbCr_420_SP);
    dst.fd = -1;
    dst.virAddr = target->buf->ptr;
    // The destination rows use the buffer's own pitch, and its height equals the frame's height.
    rga_set_rect(&dst.rect, 0, 0, frame->width, frame->height, static_cast<int>(target->buf->pitch),
                 frame->height, RK_FORMAT_YCbCr_420_SP);
    if (c_RkRgaBlit(&src, &dst, nullptr) != 0) {
        LOG_ERROR << "rga copy blit failed";
        return -1;
    }

    KmsAtomicRequest request;
    if (add_video_plane(request, target->fb_id, frame->width, frame->height) != 0) return -1;
    request.user_data = this;
    // Set before the commit and cleared again if the commit fails, so the next drm_sync does not
    // wait for an event that will never come.
    mWaitingForFlip = true;
    if (mDev->kms->atomic_commit(request, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_NONBLOCK) != 0) {
        LOG_ERROR << "failed to flip the video plane " << strerror(errno);
        mWaitingForFlip = false;
        return -1;
    }
    // Only a successful commit makes the back buffer the front one.
    mFlipIdx = back;
    mPlaneSet = 0;
    return 0;
}
