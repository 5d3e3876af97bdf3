// The update thread: the start-up check for a firmware update on a USB disk,
// then the sibling program, then it only waits for shutdown.
#include <sys/eventfd.h>
#include <unistd.h>

#include "boxroot/box_root.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"

namespace {

constexpr const char* kSibling = "/root/RIDO/ZD310K_rk3566";

} // namespace

void update_thread()
{
    LOG_DEBUG << " starting...";
    CurrentThread::setName("updatethread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;

    if (!wait_for_display(ctx)) return;
    const ServiceHooks& hooks = service_hooks();
    if (hooks.usb_update_check && hooks.usb_update_check()) {
        LOG_DEBUG << " quit...";
        return;
    }
    ctx.usb_update_checked = 1;

    if (!is_multishow_non_sender(ctx)) {
        if (getProcIdByName("ZD310K_rk3566") < 0) {
            ExecCommand((box_shell_path(kSibling) + "&").c_str());
            LOG_DEBUG << "RIDO ZD310K starting...";
        } else {
            LOG_DEBUG << "RIDO ZD310K already running...";
        }
    }

    int efd = eventfd(0, EFD_CLOEXEC);
    if (efd < 0) {
        LOG_ERROR << "Failed in eventfd";
        return;
    }
    ctx.update_efd = efd;
    // Shutdown sets the quit flag, then writes to the eventfd.
    uint64_t value = 0;
    while (!ctx.quit_flag && read(efd, &value, sizeof(value)) < 0) {
    }
    LOG_DEBUG << " quit...";
}
