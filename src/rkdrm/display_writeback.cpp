/*
 * Captures the composed output through the DRM writeback connector and feeds it to the hardware
 * encoder. A capture is an atomic commit that routes CRTC 0 into one of two writeback framebuffers
 * and asks the kernel for an out-fence, which lands in mDev->out_fence. wb_encode then takes that
 * fence, waits on it, scales the written NV12 picture with RGA into the encoder's input and
 * encodes it. The two buffers are used in turn: wb_cur names the one last written and each
 * successful commit flips it, so the next capture goes to the other one. Device state is touched
 * only under PlaneLock, and drm_show_and_wb takes the layout lock before it.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Logging.h"
#include "main.h"
#include "mpp/mpi_enc.h"
#include "rga/rga.h"
#include "rkdrm/display.h"
#include "rkdrm/plane_lock.h"

namespace {

// A writeback of one frame is done within a frame period; a second is long.
constexpr int kFenceTimeoutMs = 1000;

} // namespace

// Looks up the writeback connector and its three property ids on every call, adds them to the
// caller's request and commits. Returns the commit result, or -1 without a writeback connector or
// CRTC. Every caller here holds PlaneLock.
int Display::commit_with_writeback(KmsAtomicRequest& request, uint32_t fb_id)
{
    // A failed commit must never be taken for a finished capture.
    mDev->out_fence = -1;
    drmModeConnector* wb = nullptr;
    // The first connector of writeback type is used; any later one is ignored.
    for (int i = 0; i < mDev->num_connectors && !wb; ++i)
        if (mDev->connectors[i]->connector_type == DRM_MODE_CONNECTOR_WRITEBACK) wb = mDev->connectors[i];
    if (!wb || mDev->num_crtcs == 0) {
        LOG_ERROR << " error,no WRITEBACK CONNECTOR found!";
        return -1;
    }

    KmsDevice* kms = mDev->kms;
    mWbProps = kms->get_object_properties(wb->connector_id, DRM_MODE_OBJECT_CONNECTOR);
    sp_crtc& crtc = mDev->crtcs[0];
    // Zeroed first so an id the connector does not expose stays 0 instead of keeping one from an
    // earlier call.
    crtc.crtc_id_prop = crtc.wb_fb_id_prop = crtc.wb_fence_prop = 0;
    for (uint32_t i = 0; mWbProps && i < mWbProps->count_props; ++i) {
        drmModePropertyRes* prop = kms->get_property(mWbProps->props[i]);
        if (!prop) continue;
        if (strcmp(prop->name, "CRTC_ID") == 0) crtc.crtc_id_prop = prop->prop_id;
        else if (strcmp(prop->name, "WRITEBACK_FB_ID") == 0) crtc.wb_fb_id_prop = prop->prop_id;
        else if (strcmp(prop->name, "WRITEBACK_OUT_FENCE_PTR") == 0) crtc.wb_fence_prop = prop->prop_id;
        kms->free_property(prop);
    }
    request.add(wb->connector_id, crtc.crtc_id_prop, crtc.crtc->crtc_id);
    request.add(wb->connector_id, crtc.wb_fb_id_prop, fb_id);
    // The value is the address of out_fence, not a descriptor: the commit writes the fence
    // descriptor there, so out_fence must stay valid until the commit returns.
    request.add(wb->connector_id, crtc.wb_fence_prop, reinterpret_cast<uintptr_t>(&mDev->out_fence));
    int ret = kms->atomic_commit(request, DRM_MODE_ATOMIC_ALLOW_MODESET);
    if (ret != 0) {
        LOG_ERROR << " ====Atomic Commit failed " << ret;
        mDev->out_fence = -1;
    }
    // Freed and cleared here, so mWbProps never outlives one call.
    kms->free_object_properties(mWbProps);
    mWbProps = nullptr;
    return ret;
}

// Captures into a framebuffer the caller chose; wb_cur is left as it is, so the order of the
// buffer pair does not advance.
int Display::wb_start(int fb_id)
{
    PlaneLock lock; // a mode change replaces the device under it
    if (!mDev) {
        LOG_ERROR << " err,mDev is NULL!!!";
        return -1;
    }
    if (!mReq) mReq = new KmsAtomicRequest;
    int ret = commit_with_writeback(*mReq, static_cast<uint32_t>(fb_id));
    delete mReq;
    mReq = nullptr;
    return ret;
}

int Display::get_wb_fence_fd()
{
    PlaneLock lock;
    // -1 without a device, or once wb_encode has taken the fence.
    return mDev ? mDev->out_fence : -1;
}

// Picks the writeback framebuffer not holding the last capture (index wb_cur ^ 1) and makes both
// buffers at the current output size on first use. mDev must be non-null. Example: with wb_cur 0
// the target is wb_fb_id[1]; after a successful commit wb_cur becomes 1.
int Display::next_wb_target(uint32_t& fb_id)
{
    if (!mDev->wb_connector) {
        LOG_ERROR << " error,no WRITEBACK CONNECTOR found!";
        return -1;
    }
    // The buffers are only made while wb_bo[0] is null, so a later size change does not remake
    // them by itself.
    if (!mDev->wb_bo[0] &&
        writeback_config(mDev, static_cast<uint32_t>(mWidth.load()), static_cast<uint32_t>(mHeight.load())) != 0) {
        LOG_ERROR << " failed to make the writeback buffers";
        return -1;
    }
    fb_id = mDev->wb_fb_id[mDev->wb_cur ^ 1];
    return 0;
}

// Flips wb_cur only when the commit succeeded, so wb_cur then names the buffer being written,
// which is the one wb_encode reads.
int Display::wb_start()
{
    PlaneLock lock;
    if (!mDev) {
        LOG_ERROR << " err,mDev is NULL!!!";
        return -1;
    }
    uint32_t fb_id = 0;
    if (next_wb_target(fb_id) != 0) return -1;
    if (!mWbReq) mWbReq = new KmsAtomicRequest;
    int ret = commit_with_writeback(*mWbReq, fb_id);
    delete mWbReq;
    mWbReq = nullptr;
    if (ret == 0) mDev->wb_cur ^= 1;
    return ret;
}

// Shows display buffer mBufIdx on the video plane and captures the output in the same atomic
// commit, so the capture holds the frame put on screen. On any failure before the commit -1 is
// returned and wb_cur is unchanged.
int Display::drm_show_and_wb()
{
    ContextLock layout(&CMirrorCtrl::layout_lock); // the buffer index belongs to the composition
    PlaneLock lock;
    if (!mDev) {
        LOG_ERROR << " err,mDev is NULL!!!";
        return -1;
    }
    std::shared_ptr<CDrmbuf> buf = display_buf(mBufIdx);
    uint32_t wb_fb = 0;
    if (!buf || !mVideoPlane || !mCrtc || next_wb_target(wb_fb) != 0) return -1;
    KmsAtomicRequest request;
    if (add_video_plane(request, buf->fb_id, static_cast<uint32_t>(mWidth.load()),
                        static_cast<uint32_t>(mHeight.load())) != 0)
        return -1;
    int ret = commit_with_writeback(request, wb_fb);
    if (ret == 0) {
        mDev->wb_cur ^= 1;
        mPlaneSet = 1; // the plane shows the buffer now
    }
    return ret;
}

// The fence is taken out of the device record and closed here, so each capture is encoded at most
// once and a second call without a new commit returns -1. The lock is released during the wait so
// commits are not held up for up to a second.
int Display::wb_encode()
{
    int fence;
    {
        PlaneLock lock;
        if (!mDev) {
            LOG_ERROR << " err,mDev is NULL!!!";
            return -1;
        }
        // The fence is this call's from here on.
        fence = mDev->out_fence;
        mDev->out_fence = -1;
    }
    if (fence < 0) {
        LOG_ERROR << " ====poll writeback fence fd " << fence << " err!!! ";
        return -1;
    }
    pollfd pfd{fence, POLLIN, 0};
    int ret;
    // Retried on EINTR so a signal is not taken as a failure; each retry restarts the full wait.
    do {
        ret = poll(&pfd, 1, kFenceTimeoutMs);
    } while (ret < 0 && errno == EINTR);
    // Closed on every path after the wait, timeout and error included.
    close(fence);
    if (ret == 0) {
        LOG_ERROR << " ====poll writeback fence fd " << fence << " timeout!!! ";
        return -1;
    }
    if (ret < 0 || (pfd.revents & (POLLERR | POLLNVAL))) {
        LOG_ERROR << " ====poll writeback fence fd " << fence << " err!!! " << ret;
        return -1;
    }

    // The local copy keeps the context, and so the encoder, alive for the rest of the call.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<MppEncoder> encoder = ctx ? ctx->wb_encoder.load() : nullptr;
    if (!encoder || !encoder->inited) {
        LOG_ERROR << " no writeback encoder";
        return -1;
    }
    {
        // The written picture, scaled into the encoder's current input.
        PlaneLock lock;
        // mDev is checked again because the lock was released during the wait; wb_cur was flipped
        // by the commit, so it names the buffer just written.
        bo* written = mDev ? mDev->wb_bo[mDev->wb_cur] : nullptr;
        const int dst_fd = encoder->get_cur_fd();
        if (!written || dst_fd < 0) return -1;
        rga_info_t src{}, dst{};
        // With fd -1 RGA reads the source through its CPU mapping; the row pitch serves as its
        // stride.
        src.fd = -1;
        src.virAddr = written->ptr;
        rga_set_rect(&src.rect, 0, 0, static_cast<int>(mDev->wb_width), static_cast<int>(mDev->wb_height),
                     static_cast<int>(written->pitch), static_cast<int>(mDev->wb_height), RK_FORMAT_YCbCr_420_SP);
        dst.fd = dst_fd;
        // The blit scales when the output and encoder sizes differ; both sides are NV12.
        rga_set_rect(&dst.rect, 0, 0, encoder->width, encoder->height, encoder->hor_stride, encoder->ver_stride,
                     RK_FORMAT_YCbCr_420_SP);
        if (c_RkRgaBlit(&src, &dst, nullptr) != 0) {
            LOG_ERROR << "rga copy blit failed";
            return -1;
        }
    }
    // Encodes the encoder's current input buffer, which the blit has just filled.
    ret = encoder->encode(ENCODER_CMD_ENCODE);
    if (ret != 0) LOG_ERROR << " mpp encode failed ret " << ret;
    return ret == 0 ? 0 : -1;
}

void Display::wb_free()
{
    PlaneLock lock;
    free_writeback_bos(mDev);
}

bo* Display::get_wb_bo()
{
    PlaneLock lock;
    return mDev && mDev->wb_bo[0] ? mDev->wb_bo[mDev->wb_cur] : nullptr;
}
