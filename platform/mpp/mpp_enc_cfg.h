#pragma once

#include <cstdint>

#include "mpp/mpp_types.h"

// The encoder's configuration: named values ("rc:bps_target", "prep:width",
// "h264:profile" ...) set one by one, then handed over whole with
// MPP_ENC_SET_CFG. Values set can be read back.

typedef void* MppEncCfg;

MPP_RET mpp_enc_cfg_init(MppEncCfg* cfg);
MPP_RET mpp_enc_cfg_deinit(MppEncCfg cfg);
MPP_RET mpp_enc_cfg_set_s32(MppEncCfg cfg, const char* name, int32_t value);
MPP_RET mpp_enc_cfg_set_u32(MppEncCfg cfg, const char* name, uint32_t value);
// MPP_NOK when the value was never set.
MPP_RET mpp_enc_cfg_get_s32(MppEncCfg cfg, const char* name, int32_t* value);
MPP_RET mpp_enc_cfg_get_u32(MppEncCfg cfg, const char* name, uint32_t* value);

// A setting of the codec's environment (here: an environment variable);
// `default_value` when unset or not a number. 0, or -1 when unset.
int mpp_env_get_u32(const char* name, uint32_t* value, uint32_t default_value);
