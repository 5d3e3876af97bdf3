#include <cerrno>
#include <cstring>

#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/plane_lock.h"

int Display::wb_start(int fb_id)
{
    PlaneLock lock; // a mode change replaces the device under it
    if (!mDev) {
        LOG_ERROR << " err,mDev is NULL!!!";
        return -1;
    }
    // A failed commit must never be taken for a finished capture.
    mDev->out_fence = -1;
    drmModeConnector* wb = nullptr;
    for (int i = 0; i < mDev->num_connectors && !wb; ++i)
        if (mDev->connectors[i]->connector_type == DRM_MODE_CONNECTOR_WRITEBACK) wb = mDev->connectors[i];
    if (!wb || mDev->num_crtcs == 0) {
        LOG_ERROR << " error,no WRITEBACK CONNECTOR found!";
        return -1;
    }

    KmsDevice* kms = mDev->kms;
    if (!mReq) mReq = new KmsAtomicRequest;
    mWbProps = kms->get_object_properties(wb->connector_id, DRM_MODE_OBJECT_CONNECTOR);
    sp_crtc& crtc = mDev->crtcs[0];
    crtc.crtc_id_prop = crtc.wb_fb_id_prop = crtc.wb_fence_prop = 0;
    for (uint32_t i = 0; mWbProps && i < mWbProps->count_props; ++i) {
        drmModePropertyRes* prop = kms->get_property(mWbProps->props[i]);
        if (!prop) continue;
        if (strcmp(prop->name, "CRTC_ID") == 0) crtc.crtc_id_prop = prop->prop_id;
        else if (strcmp(prop->name, "WRITEBACK_FB_ID") == 0) crtc.wb_fb_id_prop = prop->prop_id;
        else if (strcmp(prop->name, "WRITEBACK_OUT_FENCE_PTR") == 0) crtc.wb_fence_prop = prop->prop_id;
        kms->free_property(prop);
    }
    mReq->add(wb->connector_id, crtc.crtc_id_prop, crtc.crtc->crtc_id);
    mReq->add(wb->connector_id, crtc.wb_fb_id_prop, static_cast<uint32_t>(fb_id));
    mReq->add(wb->connector_id, crtc.wb_fence_prop, reinterpret_cast<uintptr_t>(&mDev->out_fence));
    int ret = kms->atomic_commit(*mReq, DRM_MODE_ATOMIC_ALLOW_MODESET);
    if (ret != 0) {
        LOG_ERROR << " ====Atomic Commit failed " << ret;
        mDev->out_fence = -1;
    }
    kms->free_object_properties(mWbProps);
    mWbProps = nullptr;
    delete mReq;
    mReq = nullptr;
    return ret;
}

int Display::get_wb_fence_fd()
{
    PlaneLock lock;
    return mDev ? mDev->out_fence : -1;
}
