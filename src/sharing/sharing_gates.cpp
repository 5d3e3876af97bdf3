/*
 * Waits and timing shared by the sharing threads. Start is held until the display exists, the
 * on-screen display is set up and the box is idle, and an encoder is polled until it is set up.
 * Frames are paced and stamped on a fixed grid. Every wait sleeps through sleep_unless_quit and
 * gives null once shutdown begins, so a caller ends its thread on null.
 */
#include "sharing/sharing_gates.h"

#include <chrono>
#include <new>

#include "log/Logging.h"
#include "thread_util.h"
#include "ui/ui.h"

using namespace std::chrono_literals;

std::shared_ptr<Display> wait_for_sharing_start(CMirrorCtrl& ctx)
{
    std::shared_ptr<Display> display;
    for (;;) {
        display = ctx.display.load();
        std::shared_ptr<CLvglUI> ui = ctx.ui.load();
        if (display && ui && ui->mInited) break;
        if (sleep_unless_quit(ctx, 10ms)) return nullptr;
    }
    while (box_busy(ctx))
        if (sleep_unless_quit(ctx, 1s)) return nullptr;
    return display;
}

std::shared_ptr<MppEncoder> wait_for_encoder(const CMirrorCtrl& ctx, const SharedService<MppEncoder>& slot)
{
    for (;;) {
        std::shared_ptr<MppEncoder> encoder = slot.load();
        if (encoder && encoder->inited) return encoder;
        if (sleep_unless_quit(ctx, 10ms)) return nullptr;
    }
}

std::unique_ptr<unsigned char[]> make_packet_buffer()
{
    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[MppEncoder::kPacketCapacity]);
    if (!packet) LOG_ERROR << " packet buffer allocation failed";
    return packet;
}

void pace_frame(const CMirrorCtrl& ctx, int64_t spent_us, int64_t interval_us)
{
    if (spent_us >= interval_us) return;
    sleep_unless_quit(ctx,
                      std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(interval_us - spent_us)));
}

int64_t frame_time_us(int64_t t0_us, int fps)
{
    constexpr int64_t kSecond = 1000000;
    // Rounds t0 to the nearest picture. With fps 30 and t0 1,040,000 us, (31,200,000 + 500,000) /
    // 1,000,000 = 31, so the time is 31 * 1,000,000 / 30 = 1,033,333 us.
    const int64_t frame = (t0_us * fps + kSecond / 2) / kSecond;
    return frame * kSecond / fps;
}
