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

void pace_frame(const CMirrorCtrl& ctx, int64_t spent_us)
{
    constexpr int64_t kFrameIntervalUs = 30000;
    if (spent_us >= kFrameIntervalUs) return;
    sleep_unless_quit(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::microseconds(kFrameIntervalUs - spent_us)));
}
