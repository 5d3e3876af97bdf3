// The entries through which the message server, the display and the core
// reach the HDMI-input capture kept in the main context.
#include "capture/capture.h"
#include "main.h"
#include "msgsrv/source_hooks.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"

namespace {

// Null when there is no main context, or until vcap_thread has stored its capture. Each hook that
// uses it then gives its empty answer.
std::shared_ptr<CCapture> capture_of_context()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->capture.load() : nullptr;
}

} // namespace

void install_capture_hooks()
{
    SourceHooks& sources = source_hooks();
    sources.hdmi_source = []() -> std::shared_ptr<CConnInfo> {
        std::shared_ptr<CCapture> capture = capture_of_context();
        return capture ? capture->source() : nullptr;
    };
    sources.hdmi_signal = [] {
        std::shared_ptr<CCapture> capture = capture_of_context();
        return capture && capture->video_on != 0;
    };
    sources.hdmi_capture_state = [] {
        std::shared_ptr<CCapture> capture = capture_of_context();
        // -1 without a capture, which keeps it apart from the states 0, 1 and 2.
        return capture ? capture->dropped.load() : -1;
    };
    sources.set_hdmi_capture_state = [](int state) {
        if (std::shared_ptr<CCapture> capture = capture_of_context()) capture->dropped = state;
    };

    DisplayHooks& display = display_hooks();
    display.hdmi_in_signal = [] {
        std::shared_ptr<CCapture> capture = capture_of_context();
        // The display sees a signal only while the capture state is 0, so a displaced input reads
        // as absent.
        return capture && capture->video_on != 0 && capture->dropped == 0;
    };
    // The display passes media buffers as void*, and these hand them back to the media library.
    display.capture_buffer_fd = [](void* buffer) { return RK_MPI_MB_GetFD(buffer); };
    display.capture_buffer_release = [](void* buffer) { RK_MPI_MB_ReleaseBuffer(buffer); };

    service_hooks().capture_disable = [] {
        if (std::shared_ptr<CCapture> capture = capture_of_context()) capture->capture_disable();
    };
}
