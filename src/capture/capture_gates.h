#pragma once

#include <memory>

#include "main.h"
#include "rkdrm/display.h"
#include "sharing/sharing_gates.h"

// The capture does nothing while the display changes its mode, a firmware
// update runs or a factory reset runs.
inline bool capture_paused(const CMirrorCtrl& ctx)
{
    std::shared_ptr<Display> display = ctx.display.load();
    return (display && display->mResChanging) || box_busy(ctx);
}
