#pragma once

#include <cstdint>

#include "mpp/mpp_types.h"

// The encoder's reference pattern: which earlier frame each frame is
// predicted from, in temporal layers, and which frames are kept as long-term
// references. Entries are added, then the whole pattern is checked.
//
// Short-term entries describe frames in order: the first one the frame the
// pattern starts with (the intra frame), the rest in turn, starting over at
// the second after the last. Long-term entries keep every lt_gap-th frame
// (counted from the start) in long-term slot lt_idx.

typedef void* MppEncRefCfg;

// The frame a frame is predicted from.
typedef enum {
    REF_TO_PREV_REF_FRM = 0, // the last frame kept as a reference
    REF_TO_PREV_LT_REF = 1, // the last long-term frame
    REF_TO_TEMPORAL_LAYER = 2, // the last frame of layer ref_arg
    REF_TO_PREV_INTRA = 3, // the intra frame the pattern started with
} MppEncRefMode;

typedef struct {
    int32_t lt_idx; // long-term slot
    int32_t temporal_id; // layer of the frames kept
    MppEncRefMode ref_mode;
    int32_t ref_arg;
    int32_t lt_gap; // frames between two long-term frames
    int32_t lt_delay; // frames before the first
} MppEncRefLtFrmCfg;

typedef struct {
    int32_t is_non_ref; // 1: no later frame is predicted from it
    int32_t temporal_id; // layer 0 .. 3
    MppEncRefMode ref_mode;
    int32_t ref_arg;
    int32_t repeat; // extra frames that use this entry
} MppEncRefStFrmCfg;

// Room for the entries of one pattern.
constexpr int MPP_ENC_MAX_LT_REF_NUM = 16;
constexpr int MPP_ENC_MAX_ST_REF_NUM = 64;
constexpr int MPP_ENC_MAX_TEMPORAL_LAYER = 4;

MPP_RET mpp_enc_ref_cfg_init(MppEncRefCfg* ref);
MPP_RET mpp_enc_ref_cfg_deinit(MppEncRefCfg* ref);
// Empties the pattern.
MPP_RET mpp_enc_ref_cfg_reset(MppEncRefCfg ref);
// The numbers of entries the pattern will have.
MPP_RET mpp_enc_ref_cfg_set_cfg_cnt(MppEncRefCfg ref, int32_t lt_cnt, int32_t st_cnt);
MPP_RET mpp_enc_ref_cfg_add_lt_cfg(MppEncRefCfg ref, int32_t cnt, const MppEncRefLtFrmCfg* frm);
MPP_RET mpp_enc_ref_cfg_add_st_cfg(MppEncRefCfg ref, int32_t cnt, const MppEncRefStFrmCfg* frm);
// MPP_OK when the pattern has the entries announced and every frame is
// predicted from a kept frame of its own layer or a lower one; else
// MPP_ERR_VALUE.
MPP_RET mpp_enc_ref_cfg_check(MppEncRefCfg ref);

// The entries as added (for tests): the counts, and up to `room` of each.
MPP_RET mpp_enc_ref_cfg_get(MppEncRefCfg ref, MppEncRefLtFrmCfg* lt, int32_t* lt_cnt, MppEncRefStFrmCfg* st,
                            int32_t* st_cnt, int32_t room);
