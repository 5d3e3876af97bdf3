/*
 * Holds a reference-frame pattern for the encoder behind an opaque handle and validates it. The
 * caller fixes how many long-term and short-term entries to expect with set_cfg_cnt, which also
 * clears earlier entries, then adds entries in any number of add calls up to those counts. Check
 * tests the counts and each entry's ranges, then walks the pattern through frames_of and
 * pattern_sound to confirm every predicted frame finds a kept reference no higher in temporal
 * layer than itself. Get copies the entries back out.
 */
#include "mpp/mpp_enc_ref_cfg.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// The wanted counts are fixed by set_cfg_cnt; the vectors fill up through the add calls and must
// reach exactly those counts before check passes.
struct RefCfg {
    int32_t lt_wanted = 0;
    int32_t st_wanted = 0;
    std::vector<MppEncRefLtFrmCfg> lt;
    std::vector<MppEncRefStFrmCfg> st;
};

RefCfg* ref_cfg(MppEncRefCfg ref) { return static_cast<RefCfg*>(ref); }

bool layer_valid(int32_t id) { return id >= 0 && id < MPP_ENC_MAX_TEMPORAL_LAYER; }

// The frames of the pattern, entry by entry with their repeats: the first
// entry, then twice round the others, enough to meet every reference the
// pattern makes once it repeats.
std::vector<const MppEncRefStFrmCfg*> frames_of(const std::vector<MppEncRefStFrmCfg>& st)
{
    std::vector<const MppEncRefStFrmCfg*> frames;
    auto add = [&frames](const MppEncRefStFrmCfg& e) {
        // An entry with repeat n stands for n + 1 consecutive frames.
        for (int32_t i = 0; i <= e.repeat; ++i) frames.push_back(&e);
    };
    // Needs a non-empty list, which check ensures. With A (repeat 0), B (repeat 1) and C the walk
    // is A, B, B, C, B, B, C; a single A with repeat 2 gives six A frames.
    add(st[0]);
    for (int round = 0; round < 2; ++round)
        for (size_t i = 1; i < st.size(); ++i) add(st[i]);
    if (st.size() == 1) add(st[0]);
    return frames;
}

// Walks the frames and checks that each is predicted from a frame that is
// kept and lies in its own layer or a lower one.
bool pattern_sound(const RefCfg& cfg)
{
    struct Kept {
        int frame = -1;
        int32_t layer = 0;
    };
    std::vector<const MppEncRefStFrmCfg*> frames = frames_of(cfg.st);
    // Frame -1 marks a kind of reference not yet kept; of_layer is indexed by temporal_id, which
    // check has already bounded.
    Kept last_ref, last_lt, intra, of_layer[MPP_ENC_MAX_TEMPORAL_LAYER];
    for (size_t f = 0; f < frames.size(); ++f) {
        const MppEncRefStFrmCfg& e = *frames[f];
        if (f == 0) {
            if (e.is_non_ref) return false; // the intra frame is the first reference
        } else {
            Kept ref;
            switch (e.ref_mode) {
            case REF_TO_PREV_REF_FRM: ref = last_ref; break;
            case REF_TO_PREV_LT_REF: ref = last_lt; break;
            case REF_TO_TEMPORAL_LAYER:
                if (!layer_valid(e.ref_arg)) return false;
                ref = of_layer[e.ref_arg];
                break;
            case REF_TO_PREV_INTRA: ref = intra; break;
            default: return false;
            }
            // This fails when the chosen reference does not exist yet, or lies higher than the
            // frame itself: a layer-0 frame referring to a layer-1 frame is refused.
            if (ref.frame < 0 || ref.layer > e.temporal_id) return false;
        }
        const Kept self{static_cast<int>(f), e.temporal_id};
        if (f == 0) intra = self;
        if (!e.is_non_ref) {
            last_ref = self;
            of_layer[e.temporal_id] = self;
        }
        for (const MppEncRefLtFrmCfg& lt : cfg.lt) {
            // Long-term frames fall at delay, delay + gap, and so on: delay 0 and gap 4 mark
            // frames 0, 4 and 8. Gap is above 0 by check, so the modulo is defined. last_lt is
            // updated only after this frame's own reference was resolved.
            const int since = static_cast<int>(f) - lt.lt_delay;
            if (since < 0 || since % lt.lt_gap != 0) continue;
            // A long-term frame is a reference of the layer its entry names.
            if (e.is_non_ref || e.temporal_id != lt.temporal_id) return false;
            last_lt = self;
        }
    }
    return true;
}

} // namespace

MPP_RET mpp_enc_ref_cfg_init(MppEncRefCfg* ref)
{
    if (!ref) return MPP_ERR_NULL_PTR;
    *ref = new (std::nothrow) RefCfg;
    return *ref ? MPP_OK : MPP_ERR_MALLOC;
}

MPP_RET mpp_enc_ref_cfg_deinit(MppEncRefCfg* ref)
{
    if (!ref) return MPP_ERR_NULL_PTR;
    delete ref_cfg(*ref);
    *ref = nullptr;
    return MPP_OK;
}

MPP_RET mpp_enc_ref_cfg_reset(MppEncRefCfg ref)
{
    if (!ref) return MPP_ERR_NULL_PTR;
    *ref_cfg(ref) = RefCfg{};
    return MPP_OK;
}

MPP_RET mpp_enc_ref_cfg_set_cfg_cnt(MppEncRefCfg ref, int32_t lt_cnt, int32_t st_cnt)
{
    if (!ref) return MPP_ERR_NULL_PTR;
    if (lt_cnt < 0 || lt_cnt > MPP_ENC_MAX_LT_REF_NUM || st_cnt < 0 || st_cnt > MPP_ENC_MAX_ST_REF_NUM)
        return MPP_ERR_VALUE;
    RefCfg* cfg = ref_cfg(ref);
    cfg->lt_wanted = lt_cnt;
    cfg->st_wanted = st_cnt;
    cfg->lt.clear();
    cfg->st.clear();
    return MPP_OK;
}

MPP_RET mpp_enc_ref_cfg_add_lt_cfg(MppEncRefCfg ref, int32_t cnt, const MppEncRefLtFrmCfg* frm)
{
    if (!ref || (cnt > 0 && !frm)) return MPP_ERR_NULL_PTR;
    RefCfg* cfg = ref_cfg(ref);
    // Entries accumulate across calls and may not pass the wanted count; a count of 0 with a null
    // array is accepted.
    if (cnt < 0 || static_cast<int32_t>(cfg->lt.size()) + cnt > cfg->lt_wanted) return MPP_ERR_VALUE;
    cfg->lt.insert(cfg->lt.end(), frm, frm + cnt);
    return MPP_OK;
}

MPP_RET mpp_enc_ref_cfg_add_st_cfg(MppEncRefCfg ref, int32_t cnt, const MppEncRefStFrmCfg* frm)
{
    if (!ref || (cnt > 0 && !frm)) return MPP_ERR_NULL_PTR;
    RefCfg* cfg = ref_cfg(ref);
    if (cnt < 0 || static_cast<int32_t>(cfg->st.size()) + cnt > cfg->st_wanted) return MPP_ERR_VALUE;
    cfg->st.insert(cfg->st.end(), frm, frm + cnt);
    return MPP_OK;
}

MPP_RET mpp_enc_ref_cfg_check(MppEncRefCfg ref)
{
    if (!ref) return MPP_ERR_NULL_PTR;
    const RefCfg& cfg = *ref_cfg(ref);
    // Counts must match exactly, and at least one short-term entry is required.
    if (static_cast<int32_t>(cfg.lt.size()) != cfg.lt_wanted || static_cast<int32_t>(cfg.st.size()) != cfg.st_wanted ||
        cfg.st.empty())
        return MPP_ERR_VALUE;
    for (const MppEncRefLtFrmCfg& lt : cfg.lt)
        if (lt.lt_idx < 0 || lt.lt_idx >= MPP_ENC_MAX_LT_REF_NUM || lt.lt_gap <= 0 || lt.lt_delay < 0 ||
            !layer_valid(lt.temporal_id))
            return MPP_ERR_VALUE;
    for (const MppEncRefStFrmCfg& st : cfg.st)
        if (!layer_valid(st.temporal_id) || st.repeat < 0 || st.repeat > 64) return MPP_ERR_VALUE;
    return pattern_sound(cfg) ? MPP_OK : MPP_ERR_VALUE;
}

MPP_RET mpp_enc_ref_cfg_get(MppEncRefCfg ref, MppEncRefLtFrmCfg* lt, int32_t* lt_cnt, MppEncRefStFrmCfg* st,
                            int32_t* st_cnt, int32_t room)
{
    if (!ref || !lt_cnt || !st_cnt) return MPP_ERR_NULL_PTR;
    const RefCfg& cfg = *ref_cfg(ref);
    *lt_cnt = static_cast<int32_t>(cfg.lt.size());
    *st_cnt = static_cast<int32_t>(cfg.st.size());
    // At most `room` entries of each list are copied, while the counts report the full sizes, so
    // the caller can tell its arrays were too short.
    if (lt) std::copy_n(cfg.lt.begin(), std::min<int32_t>(room, *lt_cnt), lt);
    if (st) std::copy_n(cfg.st.begin(), std::min<int32_t>(room, *st_cnt), st);
    return MPP_OK;
}
