/*
 * Decodes one source's compressed video with the MPP decoder and hands the pictures to the
 * display. init makes a context whose input and output never block, then starts the output thread.
 * The caller's thread feeds data through put_packet, which retries every 5 ms while the decoder
 * input is full. The output thread polls for pictures and sets up a DRM buffer group whenever the
 * stream size changes. It drops hidden, erroneous and bufferless pictures, measures black borders
 * of Miracast pictures once, and wraps the rest in CDrmFrame records for the display list. deinit
 * stops that thread before it destroys the context both threads use.
 */
#include "mpp/Codec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <system_error>

#include "log/Logging.h"
#include "log/Timestamp.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "mpp/codec_hooks.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"

namespace {

// The pause between empty polls in either direction; 200 of them make the one second of
// kPutRetriesLogged.
constexpr auto kPollPause = std::chrono::milliseconds(5);
// A refused packet is logged once every this many refusals (a second).
constexpr int kPutRetriesLogged = 200;
// Picture buffers of one decoder.
constexpr int kGroupBuffers = 24;
// Erroneous pictures are reported (and a Miracast key frame asked for) at
// most once in this many seconds plus one.
constexpr int64_t kErrorQuietSeconds = 3;

// Whole seconds, since integer division drops the fraction.
int64_t now_seconds() { return Timestamp::now().microSecondsSinceEpoch() / Timestamp::kMicroSecondsPerSecond; }

bool box_quitting()
{
    // The local copy keeps the context alive during the check even if the global is replaced; with
    // no context the box counts as not quitting.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx && ctx->quit_flag;
}

std::shared_ptr<Display> current_display()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->display.load() : nullptr;
}

} // namespace

Codec::Codec() = default;

Codec::~Codec() { deinit(); }

int Codec::init(MppCodingType type, int width, int height, int drm_fd, std::shared_ptr<CConnInfo>& conn)
{
    // A second init on a live decoder, or a missing source, is refused. A failure after mpp_create
    // leaves mCtx set, and deinit, which the destructor also runs, frees it.
    if (mCtx || !conn) return -1;
    MPP_RET ret = mpp_packet_init(&mPacket, nullptr, 0);
    if (ret != MPP_OK) {
        LOG_ERROR << "failed to exec mpp_packet_init ret " << ret;
        return -1;
    }
    ret = mpp_create(&mCtx, &mApi);
    if (ret != MPP_OK) {
        LOG_ERROR << "failed to exec mpp_create ret %d" << ret;
        return -1;
    }
    // Split mode lets the decoder cut the byte stream into frames itself, so a packet need not
    // hold exactly one frame.
    uint32_t split = 1;
    if (mApi->control(mCtx, MPP_DEC_SET_PARSER_SPLIT_MODE, &split) != MPP_OK) {
        LOG_ERROR << "failed to control MPP_DEC_SET_PARSER_SPLIT_MODE";
        return -1;
    }
    int64_t no_wait = 0; // neither direction ever blocks
    if (mApi->control(mCtx, MPP_SET_INPUT_TIMEOUT, &no_wait) != MPP_OK) {
        LOG_ERROR << "mApi->control dec MPP_SET_INPUT_TIMEOUT failed";
        return -1;
    }
    if (mApi->control(mCtx, MPP_SET_OUTPUT_TIMEOUT, &no_wait) != MPP_OK) {
        LOG_ERROR << "mApi->control MPP_SET_OUTPUT_TIMEOUT failed";
        return -1;
    }
    // Split mode and the timeouts are set before mpp_init, and the output format after it.
    if (mpp_init(mCtx, MPP_CTX_DEC, type) != MPP_OK) {
        LOG_ERROR << "failed to exec mpp_init.";
        return -1;
    }
    MppFrameFormat nv12 = MPP_FMT_YUV420SP;
    if (mApi->control(mCtx, MPP_DEC_SET_OUTPUT_FORMAT, &nv12) != MPP_OK) {
        LOG_ERROR << "mApi->control failed";
        return -1;
    }
    mFrameW = width;
    mFrameH = height;
    mDrmFd = drm_fd;
    mType = type;
    mFps = 0;
    mFpsStart = 0;
    mFpsCount = 0;
    // There is no buffer group yet; on_info_change makes one once the decoder reports the stream
    // size.
    mFrmGrp = nullptr;
    // The thread holds its own copy of the source record; deinit waits for it.
    try {
        // mutable lets thread_output take the copied shared_ptr by non-const reference.
        mThread = std::make_shared<std::thread>([this, conn]() mutable { thread_output(conn); });
    } catch (const std::system_error& e) {
        LOG_ERROR << "output thread failed: " << e.what();
        return -1;
    }
    // Written by the starter, against whoever started the source (LogCause.h);
    // the decode thread's last line tells the end of both.
    LOG_DEBUG << conn->channel.load() << " thread_output start...";
    return 0;
}

int Codec::put_packet(unsigned char* data, int len, std::shared_ptr<CConnInfo>& conn)
{
    if (!mCtx || !mPacket || !data || len <= 0) return -1;
    // One packet object serves every call. Each time it is pointed at the caller's bytes, with the
    // read position at their start and the whole length to read.
    mpp_packet_set_data(mPacket, data);
    mpp_packet_set_size(mPacket, static_cast<size_t>(len));
    mpp_packet_set_pos(mPacket, data);
    mpp_packet_set_length(mPacket, static_cast<size_t>(len));
    MPP_RET ret = mApi->decode_put_packet(mCtx, mPacket);
    // A full input holds the decode thread until the output thread has
    // drained pictures; a source that stops or a box that quits ends the wait.
    while (ret != MPP_OK) {
        // deinit sets mStop, so a retrying put_packet ends once deinit begins.
        if ((conn && conn->dec_quit) || box_quitting() || mStop) {
            mPutRetry = 0;
            return -1;
        }
        // One second of full input (200 pauses of 5 ms) logs one line.
        if (++mPutRetry >= kPutRetriesLogged) {
            LOG_DEBUG << (conn ? static_cast<int>(conn->position) : -1) << "-->decode_put_packet failed " << ret;
            mPutRetry = 0;
        }
        std::this_thread::sleep_for(kPollPause);
        ret = mApi->decode_put_packet(mCtx, mPacket);
    }
    mPutRetry = 0;
    return 0;
}

void Codec::get_decoded_res(int& w, int& h)
{
    w = mFrameW;
    h = mFrameH;
}

void Codec::release_group()
{
    // Both deinit and on_info_change call this; nulling mFrmGrp makes a repeated call do nothing.
    if (!mFrmGrp) return;
    // Buffers still on the display stay until the display lets them go.
    mpp_buffer_group_clear(mFrmGrp);
    mpp_buffer_group_put(mFrmGrp);
    mFrmGrp = nullptr;
}

int Codec::deinit()
{
    // Set first, so the output loop and any retrying put_packet end before the context they use is
    // torn down.
    mStop = true;
    if (mThread && mThread->joinable()) {
        // The output thread itself drops the last hold of its source (and so
        // of this decoder) only once its loop is over: it no longer uses the
        // context, and it cannot wait for itself.
        if (mThread->get_id() == std::this_thread::get_id())
            mThread->detach();
        else
            mThread->join();
    }
    mThread.reset();
    // Reset and destroy come only after the output thread's loop is over, because that thread
    // reads the same context through its copies of mCtx and mApi.
    if (mCtx && mApi->reset(mCtx) != MPP_OK) LOG_DEBUG << "failed to exec mApi->reset.";
    release_group();
    if (mPacket) mpp_packet_deinit(&mPacket);
    // mCtx and mFrmGrp are nulled, so a second deinit (the destructor's, after an explicit one)
    // skips them.
    if (mCtx) {
        mpp_destroy(mCtx);
        mCtx = nullptr;
        mApi = nullptr;
    }
    return 0;
}

void Codec::thread_output(std::shared_ptr<CConnInfo>& conn)
{
    const int ch = static_cast<int>(conn->channel);
    MppCtx ctx = mCtx;
    MppApi* api = mApi;
    // All three stop conditions are tested again on each pass, at most one 5 ms pause after they
    // change.
    while (!conn->dec_quit && !mStop && !box_quitting()) {
        MppFrame frame = nullptr;
        MPP_RET ret = api->decode_get_frame(ctx, &frame);
        if (ret != MPP_OK) {
            LOG_DEBUG << ch << "-->decode_get_frame failed ret " << ret;
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        if (!frame) {
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        // A size change is handled before the other tests, because its frame carries no picture.
        if (mpp_frame_get_info_change(frame)) {
            on_info_change(frame, *conn, ch);
            mpp_frame_deinit(&frame); // it carries no picture
            continue;
        }
        // With video hidden, pictures are still decoded but freed unshown.
        if (!conn->video_on) {
            mpp_frame_deinit(&frame);
            ++mCounts.hidden;
            LOG_DEBUG << ch << "-->play_video " << conn->video_on;
            continue;
        }
        // An erroneous or discarded picture is freed in on_error and never reaches the display.
        if (mpp_frame_get_errinfo(frame) || mpp_frame_get_discard(frame)) {
            on_error(frame, conn, ch);
            continue;
        }
        if (!mpp_frame_get_buffer(frame)) {
            LOG_DEBUG << ch << "-->FEAME no buff...";
            mpp_frame_deinit(&frame);
            continue;
        }
        // show takes over the frame: it either frees it or puts it into a display record.
        show(frame, conn, ch);
    }
}

void Codec::on_info_change(MppFrame frame, CConnInfo& conn, int ch)
{
    mFrameW = static_cast<int32_t>(mpp_frame_get_width(frame));
    mFrameH = static_cast<int32_t>(mpp_frame_get_height(frame));
    mHorStride = static_cast<int32_t>(mpp_frame_get_hor_stride(frame));
    mVerStride = static_cast<int32_t>(mpp_frame_get_ver_stride(frame));
    // Read while the frame is still alive; it sets the size of each of the group's 24 buffers.
    const size_t buf_size = mpp_frame_get_buf_size(frame);
    if (std::shared_ptr<Display> display = current_display()) {
        display->get_output_res(mOutW, mOutH);
        mCrtcRatio = display->get_crtc_ratio();
    }
    // 1920x1080 gives 1.78; a zero height gives 0 rather than a division by zero.
    mFrameRatio = mFrameH > 0 ? static_cast<float>(mFrameW) / static_cast<float>(mFrameH) : 0;
    LOG_DEBUG << ch << "--->get info changed found, w: " << mFrameW << " h: " << mFrameH << " stride hor "
              << mHorStride << " ver " << mVerStride;
    LOG_DEBUG << ch << "--->CrtcRatio: " << mCrtcRatio << " FrameRatio: " << mFrameRatio;
    if (conn.kind == CONN_KIND_AIRPLAY) {
        // atomic_ref makes these stores to plain int32 fields atomic for readers that use it too.
        std::atomic_ref<int32_t>(conn.info.encWidth).store(mFrameW);
        std::atomic_ref<int32_t>(conn.info.encHeight).store(mFrameH);
    }
    // The old group is let go before a new one is made; pictures of the old size still on the
    // display keep their buffers.
    release_group();
    MPP_RET ret = mpp_buffer_group_get(&mFrmGrp, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, nullptr, "thread_output");
    if (ret != MPP_OK) {
        LOG_DEBUG << ch << "--->get mpp buffer group failed ret " << ret;
        return;
    }
    // From here on the decoder takes its picture buffers from this group.
    ret = mApi->control(mCtx, MPP_DEC_SET_EXT_BUF_GROUP, mFrmGrp);
    if (ret != MPP_OK) {
        LOG_DEBUG << ch << "--->set buffer group failed ret " << ret;
        return;
    }
    ret = mpp_buffer_group_limit_config(mFrmGrp, buf_size, kGroupBuffers);
    if (ret != MPP_OK) {
        LOG_DEBUG << ch << "--->limit buffer group failed ret " << ret;
        return;
    }
    // Every failure above returns without this ready signal.
    ret = mApi->control(mCtx, MPP_DEC_SET_INFO_CHANGE_READY, nullptr);
    if (ret != MPP_OK) {
        LOG_DEBUG << ch << "--->info change ready failed ret " << ret;
        return;
    }
    // The rate restarts from 0 for the new size.
    mFps = 0;
    ++mCounts.info_changes;
    const DisplayHooks& hooks = display_hooks();
    if (hooks.airplay_players && hooks.airplay_players() > 0) update_airplay_frame_cache(false);
}

void Codec::on_error(MppFrame frame, std::shared_ptr<CConnInfo>& conn, int ch)
{
    ++mCounts.errors;
    const int64_t now = now_seconds();
    // With errors at 100 s and 103 s, only the first is reported; one at 104 s is reported again.
    if (now - mLastErrTime > kErrorQuietSeconds) {
        const CodecHooks& hooks = codec_hooks();
        if (conn->kind == CONN_KIND_MIRACAST && hooks.miracast_req_idr) hooks.miracast_req_idr(conn);
        LOG_DEBUG << ch << "--->get err info " << mpp_frame_get_errinfo(frame) << " discard "
                  << mpp_frame_get_discard(frame);
        mLastErrTime = now;
    }
    // The frame is freed whether or not it was reported.
    mpp_frame_deinit(&frame);
}

// Returns false only for a picture that must be dropped.
bool Codec::detect_borders(MppFrame frame, CConnInfo& conn, int ch)
{
    // After detection is done, every picture passes here at once.
    if (mDetectDone || conn.kind != CONN_KIND_MIRACAST) return true;
    std::shared_ptr<Display> display = current_display();
    if (!display || display->get_display_mode() == 0) return true;
    // A PC source is not measured, and loses no picture to it.
    std::shared_ptr<CP2pDevice> peer = conn.p2p_dev.lock();
    if (!peer) {
        LOG_DEBUG << ch << "--->P2pDevicePtr lock failed... ";
        return true;
    }
    const CodecHooks& hooks = codec_hooks();
    if (hooks.p2p_is_pc_source && hooks.p2p_is_pc_source(*peer)) return true;
    if (mSkipFrames > 0) { // the first picture of a phone is dropped, the next measured
        --mSkipFrames;
        ++mCounts.skipped;
        return false;
    }
    MppBuffer buffer = mpp_frame_get_buffer(frame);
    // NV12 has a full-size luma plane and a half-size chroma plane, so strides of 1920x1088 need
    // 3,133,440 bytes.
    const size_t needed = static_cast<size_t>(mHorStride) * static_cast<size_t>(mVerStride) * 3 / 2;
    if (mpp_buffer_get_size(buffer) < needed) { // not the announced layout: nothing to measure
        mDetectDone = 1;
        return true;
    }
    void* pic = mpp_buffer_get_ptr_with_caller(buffer, __func__);
    // A failed measurement ends detection with no crop, and mCropValid stays unset.
    if (black_boarder_detect(pic, 1, mFrameW, mFrameH, mHorStride, mVerStride, mRect) != 0) {
        mDetectDone = 1;
        return true;
    }
    LOG_DEBUG << "-->detect x " << mRect.x << " y " << mRect.y << " w " << mRect.width << " h " << mRect.height;
    mCropValid = 1;
    // The ratio of the cropped area, such as 1440x1080 giving 1.33, goes into every later record.
    mFrameRatio = static_cast<float>(mRect.width) / static_cast<float>(mRect.height);
    mDetectDone = 1;
    return true;
}

void Codec::show(MppFrame frame, std::shared_ptr<CConnInfo>& conn, int ch)
{
    if (!detect_borders(frame, *conn, ch)) {
        mpp_frame_deinit(&frame);
        return;
    }
    auto* record = new (std::nothrow) CDrmFrame;
    if (!record) {
        mpp_frame_deinit(&frame);
        return;
    }
    // Each size is loaded once, so one record never mixes two sizes.
    const uint32_t w = static_cast<uint32_t>(mFrameW.load()), h = static_cast<uint32_t>(mFrameH.load());
    record->width = w;
    record->height = h;
    // A crop measured on an earlier size is cut to the present picture.
    if (mCropValid && static_cast<uint32_t>(mRect.x) < w) {
        record->crop_x = static_cast<uint32_t>(mRect.x);
        record->crop_y = static_cast<uint32_t>(mRect.y);
        record->width = std::min(mRect.width, w - record->crop_x);
        record->height = std::min(mRect.height, h);
    }
    record->hor_stride = static_cast<uint32_t>(mHorStride);
    record->ver_stride = static_cast<uint32_t>(mVerStride);
    record->rotation = static_cast<int32_t>(conn->rotation.load());
    record->crtc_ratio = mCrtcRatio;
    record->frame_ratio = mFrameRatio;
    record->dma_fd = -1;
    record->channel = static_cast<int32_t>(conn->position.load());
    record->fill = 0;
    record->kind = static_cast<int32_t>(conn->kind.load());
    record->timestamp = static_cast<uint64_t>(Timestamp::now().microSecondsSinceEpoch());
    // The record now holds the frame, so it is not freed here.
    record->mpp_frame = frame;
    record->capture_buf = nullptr;

    ++mFpsCount;
    const int64_t now = now_seconds();
    // The rate is averaged over a window of ten seconds or more, so 300 pictures give 30.
    // mFpsStart starts at 0, so the first picture only opens a window and leaves mFps at 0.
    if (now - mFpsStart > 9) {
        mFps = mFpsCount / 10;
        LOG_DEBUG << ch << "-->dec framerate " << mFps;
        mFpsStart = now;
        mFpsCount = 0;
    }
    // The display list takes it, or (three of this source already out) it is
    // released at once.
    if (display_frame_push(record, conn) == 0)
        ++mCounts.shown;
    else
        ++mCounts.busy;
}
