/*
 * Holds the single process-wide DisplayHooks table and two queries that answer false when the hook
 * they need is unset.
 */
#include "rkdrm/display_hooks.h"

#include "main.h"

DisplayHooks& display_hooks()
{
    static DisplayHooks hooks;
    return hooks;
}

bool firmware_update_running()
{
    const DisplayHooks& hooks = display_hooks();
    return hooks.update_running && hooks.update_running();
}

bool hdmi_in_showable()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    const DisplayHooks& hooks = display_hooks();
    if (!ctx || is_multishow_non_sender(*ctx) || !ctx->hdmi_loop_on) return false;
    return hooks.hdmi_in_signal && hooks.hdmi_in_signal();
}
