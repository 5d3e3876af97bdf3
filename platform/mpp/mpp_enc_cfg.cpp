/*
 * Keeps the encoder's named settings in a record reached through an opaque handle. Init allocates
 * it, the setters store a value under a name (setting a name again overwrites it), the getters
 * look the name up and give MPP_NOK when it was never set, and deinit frees the record. A separate
 * helper reads an unsigned number from an environment variable.
 */
#include "mpp/mpp_enc_cfg.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "mpp/mpp_records.h"

EncCfgRecord* enc_cfg_record(MppEncCfg cfg) { return static_cast<EncCfgRecord*>(cfg); }

MPP_RET mpp_enc_cfg_init(MppEncCfg* cfg)
{
    if (!cfg) return MPP_ERR_NULL_PTR;
    *cfg = new (std::nothrow) EncCfgRecord;
    return *cfg ? MPP_OK : MPP_ERR_MALLOC;
}

MPP_RET mpp_enc_cfg_deinit(MppEncCfg cfg)
{
    if (!cfg) return MPP_ERR_NULL_PTR;
    delete enc_cfg_record(cfg);
    return MPP_OK;
}

MPP_RET mpp_enc_cfg_set_s32(MppEncCfg cfg, const char* name, int32_t value)
{
    if (!cfg || !name) return MPP_ERR_NULL_PTR;
    enc_cfg_record(cfg)->values[name] = value;
    return MPP_OK;
}

MPP_RET mpp_enc_cfg_set_u32(MppEncCfg cfg, const char* name, uint32_t value)
{
    if (!cfg || !name) return MPP_ERR_NULL_PTR;
    enc_cfg_record(cfg)->values[name] = value;
    return MPP_OK;
}

MPP_RET mpp_enc_cfg_get_s32(MppEncCfg cfg, const char* name, int32_t* value)
{
    if (!cfg || !name || !value) return MPP_ERR_NULL_PTR;
    const auto& values = enc_cfg_record(cfg)->values;
    auto it = values.find(name);
    if (it == values.end()) return MPP_NOK;
    *value = static_cast<int32_t>(it->second);
    return MPP_OK;
}

MPP_RET mpp_enc_cfg_get_u32(MppEncCfg cfg, const char* name, uint32_t* value)
{
    int32_t v = 0;
    MPP_RET ret = mpp_enc_cfg_get_s32(cfg, name, &v);
    if (ret == MPP_OK) *value = static_cast<uint32_t>(v);
    return ret;
}

int mpp_env_get_u32(const char* name, uint32_t* value, uint32_t default_value)
{
    if (!value) return -1;
    *value = default_value;
    const char* text = name ? getenv(name) : nullptr;
    if (!text) return -1;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    // Base 0 takes decimal, 0x hex or leading-0 octal, so "0x10" gives 16. Trailing text such as
    // "12abc", a range error or a value above UINT32_MAX keeps the default, yet 0 is still
    // returned because the variable was set.
    if (end != text && *end == '\0' && errno == 0 && v <= UINT32_MAX) *value = static_cast<uint32_t>(v);
    return 0;
}
