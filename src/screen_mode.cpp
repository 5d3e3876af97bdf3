/*
 * Turns the stored split-screen mode into the main context's decoder-channel count, and derives
 * from that count how many Miracast sinks to offer.
 */
#include "screen_mode.h"

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "main.h"

int windows_of_screen_mode(long screen_mode)
{
    switch (screen_mode) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 6;
    case 4: return 9;
    default: return 4;
    }
}

int update_screen_mode()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return 0;
    // A multishow receiver always runs one channel and reports mode 0 without reading the setting.
    if (is_multishow_receiver(*ctx)) {
        ctx->dec_ch_num = 1;
        return 0;
    }
    // A number outside the modes runs as 4 windows, as the web page shows it.
    const int mode = stored_number(box_setting::kScreenMode);
    ctx->dec_ch_num = windows_of_screen_mode(mode);
    return mode;
}

int miracast_sink_count(const CMirrorCtrl& ctx)
{
    if (ctx.miracast_type.load() != 2) return 1;
    int n = ctx.dec_ch_num.load();
    // Caps the offer at four: 6 or 9 windows give 4 sinks, while 2 windows give 2.
    return n <= 3 ? n : 4;
}
