#include <cstring>

#include "log/Logging.h"
#include "mpp/mpi_enc.h"

namespace {

constexpr int kOsdRegionBytes = 1024; // 2 x 2 macroblocks of one-byte indexes
constexpr uint32_t kOsdRegionMbs = 2;

// The eight colours of colour bars (white, yellow, cyan, green, magenta,
// red, blue, black), BT.601 studio range, opaque.
constexpr MppEncOSDPltVal kBars[8] = {
    {235, 128, 128, 255}, {210, 16, 146, 255}, {170, 166, 16, 255}, {145, 54, 34, 255},
    {106, 202, 222, 255}, {81, 90, 240, 255},  {41, 240, 110, 255}, {16, 128, 128, 255},
};

} // namespace

MPP_RET mpi_enc_gen_ref_cfg(MppEncRefCfg ref)
{
    if (!ref) return MPP_ERR_NULL_PTR;
    // Four temporal layers over eight frames: every eighth frame (layer 0)
    // is kept long-term and predicted from the one before it; layer 1 halves
    // the gap, layer 2 halves it again, layer 3 (the odd frames) is never
    // referred to. Dropping the highest layers leaves a stream that still
    // decodes, at half, a quarter or an eighth of the rate.
    const MppEncRefLtFrmCfg lt = {0, 0, REF_TO_PREV_LT_REF, 0, 8, 0};
    const MppEncRefStFrmCfg st[9] = {
        {0, 0, REF_TO_PREV_INTRA, 0, 0}, // the intra frame the pattern starts with
        {1, 3, REF_TO_PREV_REF_FRM, 0, 0}, {0, 2, REF_TO_PREV_REF_FRM, 0, 0}, {1, 3, REF_TO_PREV_REF_FRM, 0, 0},
        {0, 1, REF_TO_PREV_LT_REF, 0, 0},  {1, 3, REF_TO_PREV_REF_FRM, 0, 0}, {0, 2, REF_TO_PREV_REF_FRM, 0, 0},
        {1, 3, REF_TO_PREV_REF_FRM, 0, 0}, {0, 0, REF_TO_PREV_LT_REF, 0, 0},
    };
    MPP_RET ret = mpp_enc_ref_cfg_reset(ref);
    if (ret == MPP_OK) ret = mpp_enc_ref_cfg_set_cfg_cnt(ref, 1, 9);
    if (ret == MPP_OK) ret = mpp_enc_ref_cfg_add_lt_cfg(ref, 1, &lt);
    if (ret == MPP_OK) ret = mpp_enc_ref_cfg_add_st_cfg(ref, 9, st);
    if (ret == MPP_OK) ret = mpp_enc_ref_cfg_check(ref);
    if (ret != MPP_OK) LOG_ERROR << " mpi_enc_gen_ref_cfg failed ret " << ret;
    return ret;
}

MPP_RET mpi_enc_gen_osd_plt(MppEncOSDPlt* osd_plt)
{
    if (!osd_plt) return MPP_ERR_NULL_PTR;
    for (int i = 0; i < MPP_ENC_OSD_PLT_SIZE; ++i) osd_plt->data[i] = kBars[i % 8];
    return MPP_OK;
}

MPP_RET mpi_enc_gen_osd_data(MppEncOSDData* osd_data, MppBufferGroup group, uint32_t width, uint32_t height)
{
    if (!osd_data || !group) return MPP_ERR_NULL_PTR;
    // Regions of 2 x 2 macroblocks side by side, in as many rows as the
    // picture's width needs; all of them must lie inside the picture.
    const uint32_t mb_w = (width + 15) / 16, mb_h = (height + 15) / 16;
    const uint32_t per_row = mb_w / kOsdRegionMbs;
    if (per_row == 0 || (MPP_ENC_OSD_MAX_REGION + per_row - 1) / per_row * kOsdRegionMbs > mb_h) {
        LOG_ERROR << " osd regions do not fit " << width << "x" << height;
        return MPP_ERR_VALUE;
    }
    const size_t size = static_cast<size_t>(MPP_ENC_OSD_MAX_REGION) * kOsdRegionBytes;
    if (osd_data->buf && mpp_buffer_get_size(osd_data->buf) < size) {
        mpp_buffer_put(osd_data->buf);
        osd_data->buf = nullptr;
    }
    if (!osd_data->buf) {
        MPP_RET ret = mpp_buffer_get(group, &osd_data->buf, size);
        if (ret != MPP_OK) {
            osd_data->buf = nullptr;
            LOG_ERROR << " failed to get osd buffer ret " << ret;
            return ret;
        }
    }
    auto* indexes = static_cast<uint8_t*>(mpp_buffer_get_ptr(osd_data->buf));
    osd_data->num_region = MPP_ENC_OSD_MAX_REGION;
    for (uint32_t i = 0; i < MPP_ENC_OSD_MAX_REGION; ++i) {
        MppEncOSDRegion& r = osd_data->region[i];
        r.enable = 1;
        r.inverse = 0;
        r.start_mb_x = i % per_row * kOsdRegionMbs;
        r.start_mb_y = i / per_row * kOsdRegionMbs;
        r.num_mb_x = kOsdRegionMbs;
        r.num_mb_y = kOsdRegionMbs;
        r.buf_offset = i * kOsdRegionBytes;
        memset(indexes + r.buf_offset, static_cast<int>(i), kOsdRegionBytes);
    }
    return MPP_OK;
}
