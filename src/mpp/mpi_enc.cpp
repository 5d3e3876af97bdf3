/*
 * Hardware encoder for pictures that the display writes into the encoder's own buffers. init sizes
 * the input frames, allocates DRM buffers for them, registers each as a KMS framebuffer, then
 * creates and configures the encoding context. A caller takes get_cur_fbid or get_cur_fd, has the
 * picture written there, and calls encode, which submits it and moves on to the other frame.
 * get_packet polls for finished packets and WriteHeadInfo fetches the stream headers. mpp_lock_
 * serializes creation, teardown and the output calls, and deinit undoes init in reverse.
 */
#include "mpp/mpi_enc.h"

#include <drm_fourcc.h>

#include <cerrno>
#include <cstring>

#include "drm/kms_device.h"
#include "log/Logging.h"
#include "thread_util.h"

namespace {

// Rounds up to a multiple of to; for example align(1080, 64) = 1088. to must not be zero.
uint32_t align(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }

} // namespace

// Bytes of one input picture, with both strides rounded up to 64, chosen by the low 20 bits of the
// format: 1920x1080 gives 1920*1088 = 2088960, times 3/2 = 3133440 for codes 0 and 4.
uint32_t mpp_enc_frame_size(MppFrameFormat fmt, int hor_stride, int ver_stride)
{
    const uint32_t area = align(static_cast<uint32_t>(hor_stride), 64) * align(static_cast<uint32_t>(ver_stride), 64);
    const uint32_t code = static_cast<uint32_t>(fmt) & 0xfffff;
    switch (code) {
    case 0:
    case 4:
        return area * 3 / 2;
    case 2:
    case 6:
    case 8:
    case 9:
    case 10:
    case 11:
        return area * 2;
    // Codes in the RGB range take one byte per aligned pixel, and every other unlisted code takes
    // four.
    default:
        if (code >= MPP_FMT_RGB_BASE && code <= MPP_FMT_RGB_END) return area;
        return area * 4;
    }
}

// Extra bytes exist only for formats with the FBC bit: a sixteenth of the 16-aligned area, rounded
// up to 4096, so 1920x1080 gives 1920*1088/16 = 130560, rounded up to 131072.
uint32_t mpp_enc_header_size(MppFrameFormat fmt, int width, int height)
{
    if ((static_cast<uint32_t>(fmt) & MPP_FRAME_FBC_MASK) == 0) return 0;
    return align(align(static_cast<uint32_t>(width), 16) * align(static_cast<uint32_t>(height), 16) / 16, 4096);
}

MppEncoder::MppEncoder(int) {}

// Destroying the encoder frees everything that deinit frees.
MppEncoder::~MppEncoder() { deinit(); }

int MppEncoder::init(MppCodingType type_, MppFrameFormat fmt_, MppEncRcMode_e rc_mode_, int width_, int height_,
                     int fps_, int gop_, int bps_)
{
    // A second init keeps the first configuration and reports success.
    if (inited) {
        LOG_WARN << " !!!already init!!! ";
        return 0;
    }
    if (width_ <= 0 || height_ <= 0 || fps_ <= 0) return MPP_ERR_VALUE;
    // The device that takes the framebuffers (the display's, on the board
    // the DRM device node).
    kms_ = kms_open();
    // Without a device init carries on, but params_init then fails with MPP_NOK on the first
    // frame, so a missing device still fails init.
    drm_fd = kms_ ? kms_->fd() : -1;
    if (!kms_) LOG_ERROR << " failed to open card0 " << strerror(errno);

    type = type_;
    fmt = fmt_;
    rc_mode = rc_mode_;
    width = width_;
    height = height_;
    // Rows are padded to 16 bytes, so width 1366 gives a stride of 1376. The height is not padded
    // here, only inside the size estimate.
    hor_stride = static_cast<int32_t>(align(static_cast<uint32_t>(width), 16));
    ver_stride = height;
    fps = fps_;
    gop = gop_;
    bps = bps_;
    // Zero bounds let mpp_enc_cfg_setup derive them from bps.
    bps_max = bps_min = 0;
    osd_enable = osd_mode = split_mode = split_arg = user_data_enable = roi_enable = 0;
    sei_mode = MPP_ENC_SEI_MODE_ONE_FRAME;
    header_mode = MPP_ENC_HEADER_MODE_EACH_IDR;
    frame_size = mpp_enc_frame_size(fmt, hor_stride, ver_stride);
    header_size = mpp_enc_header_size(fmt, width, height);
    LOG_INFO << " params_init width " << width << " height " << height;

    // Frames are built before the context, so a failure here leaves only the device to close.
    int ret = params_init();
    if (ret) {
        LOG_ERROR << "params_init failed ret " << ret;
        kms_.reset();
        drm_fd = -1;
        return ret;
    }

    // The lock is held until init returns, so get_packet and WriteHeadInfo cannot run on a
    // half-built context.
    std::lock_guard<std::mutex> guard(mpp_lock_);
    ret = mpp_create(&ctx, &api);
    if (ret) {
        LOG_ERROR << " mpp_create failed ret " << ret;
    } else {
        // Each step runs only if the previous ones succeeded, and the first failing code is the
        // one returned.
        int64_t timeout = -1; // the input blocks
        ret = api->control(ctx, MPP_SET_INPUT_TIMEOUT, &timeout);
        if (ret) LOG_ERROR << " mpi control set input timeout failed ret " << ret;
    }
    if (!ret) {
        int64_t timeout = 0; // the output never does
        ret = api->control(ctx, MPP_SET_OUTPUT_TIMEOUT, &timeout);
        if (ret) LOG_ERROR << "mpi control set output timeout failed ret " << ret;
    }
    if (!ret) {
        ret = mpp_init(ctx, MPP_CTX_ENC, type);
        if (ret) LOG_ERROR << "mpp_init failed ret " << ret;
    }
    if (!ret) {
        ret = mpp_enc_cfg_init(&cfg);
        if (ret) LOG_ERROR << "mpp_enc_cfg_init failed ret " << ret;
    }
    if (!ret) {
        ret = mpp_enc_cfg_setup();
        if (ret) LOG_ERROR << "test mpp setup failed ret " << ret;
    }
    // Any failure undoes everything: context and config first, then the frames, then the device,
    // leaving inited clear and nothing held.
    if (ret) {
        release_context();
        params_deinit();
        kms_.reset();
        drm_fd = -1;
        return ret;
    }
    // The first frame handed out is entry 0.
    cur = 0;
    inited = 1;
    return 0;
}

int MppEncoder::params_init()
{
    // Buffers come from an internal DRM group, and each input frame gets one buffer of frame_size
    // plus header_size bytes.
    int ret = mpp_buffer_group_get(&buf_grp, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, nullptr, __func__);
    if (ret) {
        LOG_ERROR << "failed to get mpp buffer group ret " << ret;
        return ret;
    }
    for (InputFrame& f : frames) {
        // On any failure the loop stops, and params_deinit below frees whatever this entry and
        // earlier entries already hold.
        ret = mpp_frame_init(&f.frame);
        if (ret) {
            LOG_ERROR << "failed mpp_frame_init ret " << ret;
            break;
        }
        ret = mpp_buffer_get(buf_grp, &f.buffer, frame_size + header_size);
        if (ret) {
            LOG_ERROR << " failed to get buffer for input frame ret " << ret;
            break;
        }
        LOG_INFO << " mpp buffer frame_size " << frame_size << " header_size " << header_size;
        mpp_frame_set_width(f.frame, static_cast<uint32_t>(width));
        mpp_frame_set_height(f.frame, static_cast<uint32_t>(height));
        mpp_frame_set_hor_stride(f.frame, static_cast<uint32_t>(hor_stride));
        mpp_frame_set_ver_stride(f.frame, static_cast<uint32_t>(ver_stride));
        mpp_frame_set_fmt(f.frame, MPP_FMT_YUV420SP); // the display writes NV12, whatever fmt says
        mpp_frame_set_buffer(f.frame, f.buffer);
        mpp_frame_set_buf_size(f.frame, frame_size + header_size);
        // The descriptor is kept for get_cur_fd and imported into a handle for the framebuffer.
        f.fd = mpp_buffer_get_fd(f.buffer);
        if (!kms_) {
            ret = MPP_NOK;
            break;
        }
        uint32_t handle = 0;
        ret = kms_->prime_fd_to_handle(f.fd, handle);
        if (ret) {
            LOG_ERROR << " failed drmPrimeFDToHandle ret " << ret;
            break;
        }
        f.handle = handle;
        LOG_INFO << " drmPrimeFDToHandle " << handle;
        // One buffer holds both planes, luma at offset 0 and the interleaved chroma right after
        // hor_stride*ver_stride bytes, both with the same pitch; 1920x1080 puts chroma at 2073600.
        const uint32_t handles[4] = {handle, handle, 0, 0};
        const uint32_t pitches[4] = {static_cast<uint32_t>(hor_stride), static_cast<uint32_t>(hor_stride), 0, 0};
        const uint32_t offsets[4] = {0, static_cast<uint32_t>(hor_stride * ver_stride), 0, 0};
        uint32_t fb_id = 0;
        ret = kms_->add_fb2(static_cast<uint32_t>(width), static_cast<uint32_t>(height), DRM_FORMAT_NV12, handles,
                            pitches, offsets, fb_id, 0);
        if (ret) {
            LOG_ERROR << " failed drmModeAddFb2 ";
            break;
        }
        f.fb_id = fb_id;
        LOG_INFO << " drmModeAddFB2 " << fb_id;
    }
    if (ret) params_deinit();
    return ret;
}

void MppEncoder::params_deinit()
{
    // Per entry: framebuffer first, then handle, frame and buffer. Zero ids are skipped, so a
    // partly built entry is handled too.
    for (InputFrame& f : frames) {
        if (kms_ && f.fb_id && kms_->rm_fb(f.fb_id) != 0) LOG_ERROR << "failed to exec drmModeRmFB.";
        if (kms_ && f.handle && kms_->destroy_dumb(f.handle) != 0)
            LOG_ERROR << " DESTROY dump failed " << strerror(errno);
        // The descriptor is the buffer's own: it goes with the buffer.
        if (f.frame) mpp_frame_deinit(&f.frame);
        if (f.buffer) mpp_buffer_put(f.buffer);
        // Resetting the entry makes a second call do nothing for it.
        f = InputFrame{};
    }
    if (buf_grp) {
        mpp_buffer_group_put(buf_grp);
        buf_grp = nullptr;
    }
}

int MppEncoder::mpp_enc_cfg_setup()
{
    // A zero bitrate becomes width*height/8 per frame times fps; 1920x1080 at 30 fps gives
    // 7776000.
    if (bps == 0) bps = width * height / 8 * fps;
    mpp_enc_cfg_set_s32(cfg, "base:low_delay", 1);
    mpp_enc_cfg_set_s32(cfg, "prep:width", width);
    mpp_enc_cfg_set_s32(cfg, "prep:height", height);
    mpp_enc_cfg_set_s32(cfg, "prep:hor_stride", hor_stride);
    mpp_enc_cfg_set_s32(cfg, "prep:ver_stride", ver_stride);
    mpp_enc_cfg_set_s32(cfg, "prep:format", fmt);
    mpp_enc_cfg_set_s32(cfg, "rc:mode", rc_mode);
    mpp_enc_cfg_set_s32(cfg, "rc:fps_in_flex", 0);
    mpp_enc_cfg_set_s32(cfg, "rc:fps_in_num", fps);
    mpp_enc_cfg_set_s32(cfg, "rc:fps_in_denorm", 1);
    mpp_enc_cfg_set_s32(cfg, "rc:fps_out_flex", 0);
    mpp_enc_cfg_set_s32(cfg, "rc:fps_out_num", fps);
    mpp_enc_cfg_set_s32(cfg, "rc:fps_out_denorm", 1);
    mpp_enc_cfg_set_s32(cfg, "rc:gop", gop);
    LOG_INFO << " enc set gop " << gop;
    mpp_enc_cfg_set_u32(cfg, "rc:drop_mode", 0);
    mpp_enc_cfg_set_u32(cfg, "rc:drop_thd", 20);
    mpp_enc_cfg_set_u32(cfg, "rc:drop_gap", 1);
    mpp_enc_cfg_set_s32(cfg, "rc:bps_target", bps);

    // Unset bounds come from the target. CBR and unknown modes stay within 15/16 to 17/16, which
    // is 7290000 to 8262000 for the example; VBR and AVBR allow down to 1/16, which is 486000.
    switch (rc_mode) {
    case MPP_ENC_RC_MODE_FIXQP:
        LOG_INFO << " ...FIXQp... ";
        break;
    case MPP_ENC_RC_MODE_CBR:
        LOG_INFO << " ...CBR... ";
        mpp_enc_cfg_set_s32(cfg, "rc:bps_max", bps_max ? bps_max : bps * 17 / 16);
        mpp_enc_cfg_set_s32(cfg, "rc:bps_min", bps_min ? bps_min : bps * 15 / 16);
        break;
    case MPP_ENC_RC_MODE_VBR:
    case MPP_ENC_RC_MODE_AVBR:
        LOG_INFO << " ...AVBR... ";
        mpp_enc_cfg_set_s32(cfg, "rc:bps_max", bps_max ? bps_max : bps * 17 / 16);
        mpp_enc_cfg_set_s32(cfg, "rc:bps_min", bps_min ? bps_min : bps * 1 / 16);
        break;
    default:
        LOG_INFO << " ...default CBR... ";
        mpp_enc_cfg_set_s32(cfg, "rc:bps_max", bps_max ? bps_max : bps * 17 / 16);
        mpp_enc_cfg_set_s32(cfg, "rc:bps_min", bps_min ? bps_min : bps * 15 / 16);
        break;
    }

    // Sets the six quantizer limits in the order initial, maximum, minimum, intra maximum, intra
    // minimum, and qp_ip.
    auto qp = [this](int init, int max, int min, int max_i, int min_i, int ip) {
        mpp_enc_cfg_set_s32(cfg, "rc:qp_init", init);
        mpp_enc_cfg_set_s32(cfg, "rc:qp_max", max);
        mpp_enc_cfg_set_s32(cfg, "rc:qp_min", min);
        mpp_enc_cfg_set_s32(cfg, "rc:qp_max_i", max_i);
        mpp_enc_cfg_set_s32(cfg, "rc:qp_min_i", min_i);
        mpp_enc_cfg_set_s32(cfg, "rc:qp_ip", ip);
    };
    switch (type) {
    case MPP_VIDEO_CodingAVC:
    case MPP_VIDEO_CodingHEVC:
        // AVC and HEVC get a fixed 20 for FIXQP and a 10 to 51 range starting at 26 for the
        // rate-controlled modes; any other mode leaves the quantizers unset.
        if (rc_mode == MPP_ENC_RC_MODE_FIXQP)
            qp(20, 20, 20, 20, 20, 2);
        else if (rc_mode == MPP_ENC_RC_MODE_VBR || rc_mode == MPP_ENC_RC_MODE_CBR || rc_mode == MPP_ENC_RC_MODE_AVBR)
            qp(26, 51, 10, 51, 10, 2);
        else
            LOG_ERROR << "unsupport encoder rc mode " << rc_mode;
        break;
    case MPP_VIDEO_CodingVP8:
        qp(40, 127, 0, 127, 0, 6);
        break;
    case MPP_VIDEO_CodingMJPEG:
        mpp_enc_cfg_set_s32(cfg, "jpeg:q_factor", 80);
        mpp_enc_cfg_set_s32(cfg, "jpeg:qf_max", 99);
        mpp_enc_cfg_set_s32(cfg, "jpeg:qf_min", 1);
        break;
    default:
        break;
    }

    mpp_enc_cfg_set_s32(cfg, "codec:type", type);
    switch (type) {
    case MPP_VIDEO_CodingAVC:
        mpp_enc_cfg_set_s32(cfg, "h264:profile", 100);
        mpp_enc_cfg_set_s32(cfg, "h264:level", 41);
        mpp_enc_cfg_set_s32(cfg, "h264:cabac_en", 1);
        mpp_enc_cfg_set_s32(cfg, "h264:cabac_idc", 0);
        mpp_enc_cfg_set_s32(cfg, "h264:trans8x8", 1);
        break;
    case MPP_VIDEO_CodingHEVC:
        mpp_enc_cfg_set_s32(cfg, "h265:profile", 1);
        mpp_enc_cfg_set_s32(cfg, "h265:level", 123);
        break;
    case MPP_VIDEO_CodingMJPEG:
    case MPP_VIDEO_CodingVP8:
        break;
    default:
        LOG_ERROR << " unsupport encoder coding type " << type;
        break;
    }

    // Slice splitting is set only when the split_mode environment variable is nonzero.
    mpp_env_get_u32("split_mode", &split_mode, 0);
    mpp_env_get_u32("split_arg", &split_arg, 0);
    if (split_mode) {
        LOG_INFO << " split_mode " << split_mode << " split_arg " << split_arg;
        mpp_enc_cfg_set_s32(cfg, "split:mode", static_cast<int32_t>(split_mode));
        mpp_enc_cfg_set_s32(cfg, "split:arg", static_cast<int32_t>(split_arg));
    }

    // The whole config is applied in one call, and the SEI and header modes follow as separate
    // controls; a failing one stops setup with its code.
    int ret = api->control(ctx, MPP_ENC_SET_CFG, cfg);
    if (ret) {
        LOG_ERROR << "mpi control enc set cfg failed ret " << ret;
        return ret;
    }
    auto sei = static_cast<MppEncSeiMode>(sei_mode);
    ret = api->control(ctx, MPP_ENC_SET_SEI_CFG, &sei);
    if (ret) {
        LOG_ERROR << "mpi control enc set sei cfg failed ret " << ret;
        return ret;
    }
    if (type == MPP_VIDEO_CodingAVC || type == MPP_VIDEO_CodingHEVC) {
        auto mode = static_cast<MppEncHeaderMode>(header_mode);
        ret = api->control(ctx, MPP_ENC_SET_HEADER_MODE, &mode);
        if (ret) {
            LOG_ERROR << "mpi control enc set header mode failed ret " << ret;
            return ret;
        }
        LOG_INFO << " enc set header mode " << header_mode;
    }

    // These values are only read from the environment and stored; they change nothing in the
    // config already sent.
    mpp_env_get_u32("osd_enable", &osd_enable, 0);
    mpp_env_get_u32("osd_mode", &osd_mode, 0);
    mpp_env_get_u32("roi_enable", &roi_enable, 0);
    mpp_env_get_u32("user_data_enable", &user_data_enable, 0);
    return 0;
}

void MppEncoder::release_context()
{
    // The context is reset before it is destroyed, and every pointer is cleared so a repeated call
    // skips each step.
    if (ctx && api && api->reset(ctx) != 0) LOG_ERROR << " mpi->reset failed ret ";
    if (ctx) mpp_destroy(ctx);
    ctx = nullptr;
    api = nullptr;
    if (cfg) mpp_enc_cfg_deinit(cfg);
    cfg = nullptr;
}

void MppEncoder::deinit()
{
    // Without a finished init there is nothing to free, because a failed init has already cleaned
    // up.
    if (!inited) return;
    // Taken so that no packet or header read runs while the context is being torn down.
    std::lock_guard<std::mutex> guard(mpp_lock_);
    params_deinit();
    release_context();
    kms_.reset();
    drm_fd = -1;
    inited = 0;
    LOG_INFO << " deinit... ";
}

// The framebuffer of the frame that the next encode submits; an id below 1 is reported as -1.
int MppEncoder::get_cur_fbid()
{
    if (!inited) return -1;
    const int id = static_cast<int>(frames[cur.load()].fb_id);
    return id < 1 ? -1 : id;
}

// The descriptor of that same current frame, with values below 1 reported as -1.
int MppEncoder::get_cur_fd()
{
    if (!inited) return -1;
    const int fd = frames[cur.load()].fd;
    return fd < 1 ? -1 : fd;
}

int MppEncoder::encode(EENCODER_CMD cmd, int64_t taken_us)
{
    if (!inited) return MPP_ERR_INIT;
    // A failed key-frame request is only logged, and the frame is still submitted.
    if (cmd == ENCODER_CMD_IDR) {
        if (api->control(ctx, MPP_ENC_SET_IDR_FRAME, nullptr) != 0)
            LOG_ERROR << " mpp control MPP_ENC_SET_IDR_FRAME failed ";
        else
            LOG_INFO << " mpp control MPP_ENC_SET_IDR_FRAME ok... ";
    }
    const uint32_t now = cur.load();
    // The timestamp is the caller's capture time, or now when none is given, and it comes back
    // with the packet in get_packet.
    mpp_frame_set_pts(frames[now].frame, taken_us > 0 ? taken_us : steady_now_us());
    int ret = api->encode_put_frame(ctx, frames[now].frame);
    if (ret) {
        LOG_ERROR << " mpp encode put frame failed " << ret;
        return ret;
    }
    // The index moves only after a successful put, 0 to 1 and 1 back to 0; on failure the same
    // frame stays current.
    cur = now == 1 ? 0 : now + 1;
    return 0;
}

int MppEncoder::get_packet(unsigned char* buf, int* len, int capacity, int64_t* taken_us)
{
    *len = 0;
    std::lock_guard<std::mutex> guard(mpp_lock_);
    // With the output timeout of 0 set by init the call does not wait, so no packet yet gives -1
    // with len 0.
    if (!ctx || !api) return -1;
    MppPacket packet = nullptr;
    if (api->encode_get_packet(ctx, &packet) != 0 || !packet) return -1;
    const size_t length = mpp_packet_get_length(packet);
    int ret = -1;
    // A packet larger than capacity is dropped, not split; once taken, the packet is freed whether
    // it was copied or dropped.
    if (length > 0 && length <= static_cast<size_t>(capacity)) {
        memcpy(buf, mpp_packet_get_pos(packet), length);
        *len = static_cast<int>(length);
        if (taken_us) *taken_us = mpp_packet_get_pts(packet);
        ret = 0;
    } else if (length > 0) {
        LOG_WARN << " packet of " << length << " bytes dropped: larger than the buffer";
    }
    mpp_packet_deinit(&packet);
    return ret;
}

int MppEncoder::WriteHeadInfo(char* buf, int* len, int capacity)
{
    // Other codecs have no headers: 0 is returned and len is left as the caller set it.
    if (type != MPP_VIDEO_CodingAVC && type != MPP_VIDEO_CodingHEVC) return 0;
    *len = 0;
    std::lock_guard<std::mutex> guard(mpp_lock_);
    if (!ctx || !api) return -1;
    MppPacket packet = nullptr;
    int ret = api->control(ctx, MPP_ENC_GET_EXTRA_INFO, &packet);
    if (ret || !packet) {
        LOG_ERROR << "mpi control enc get extra info failed ret " << ret;
        return ret ? ret : -1;
    }
    const size_t length = mpp_packet_get_length(packet);
    // A buffer too small for the headers gets -1 with len 0.
    if (length > static_cast<size_t>(capacity)) return -1;
    memcpy(buf, mpp_packet_get_pos(packet), length);
    *len = static_cast<int>(length);
    LOG_INFO << " get packet len " << *len;
    return 0;
}

int MppEncoder::WriteHeadInfo(FILE* file)
{
    // Writes the same headers straight to a file, and a short write gives -1.
    if (type != MPP_VIDEO_CodingAVC && type != MPP_VIDEO_CodingHEVC) return 0;
    std::lock_guard<std::mutex> guard(mpp_lock_);
    if (!ctx || !api || !file) return -1;
    MppPacket packet = nullptr;
    int ret = api->control(ctx, MPP_ENC_GET_EXTRA_INFO, &packet);
    if (ret || !packet) {
        LOG_ERROR << "mpi control enc get extra info failed";
        return ret ? ret : -1;
    }
    const size_t length = mpp_packet_get_length(packet);
    return fwrite(mpp_packet_get_pos(packet), 1, length, file) == length ? 0 : -1;
}
