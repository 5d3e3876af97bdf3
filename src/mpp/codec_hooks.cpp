/*
 * Connects decoder pictures to the display: the installed hooks give the display a picture's
 * buffer descriptor (-1 without a buffer) and release the picture when the display is done.
 */
#include "mpp/codec_hooks.h"

#include "mpp/Codec.h"
#include "mpp/mpp_api.h"
#include "rkdrm/display_hooks.h"

CodecHooks& codec_hooks()
{
    static CodecHooks hooks;
    return hooks;
}

void codec_install_display_hooks()
{
    DisplayHooks& hooks = display_hooks();
    hooks.mpp_frame_fd = [](void* frame) {
        MppBuffer buffer = mpp_frame_get_buffer(frame);
        return buffer ? mpp_buffer_get_fd(buffer) : -1;
    };
    hooks.mpp_frame_release = [](void* frame) {
        MppFrame f = frame;
        mpp_frame_deinit(&f);
    };
}
