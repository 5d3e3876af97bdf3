#include "rkupdate/update_hooks.h"

#include "main.h"
#include "rkdrm/display_hooks.h"
#include "rkupdate/update_img.h"
#include "services/service_hooks.h"
#include "web/web_callbacks.h"

namespace {

std::shared_ptr<CUpdateImg> updater()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->update_img.load() : nullptr;
}

} // namespace

void install_update_hooks()
{
    // The one updater of the process, there for the web from the start.
    if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr) ctx->update_img.store(std::make_shared<CUpdateImg>());
    display_hooks().update_running = [] {
        std::shared_ptr<CUpdateImg> update = updater();
        return update && update->updating.load() != 0;
    };
    display_hooks().update_picture_path = [] {
        std::shared_ptr<CUpdateImg> update = updater();
        return update ? update->update_picture_path() : std::string();
    };
    // The update thread's check of the USB disks at start; true when an update
    // is under way afterwards (the sibling program then is not started).
    service_hooks().usb_update_check = [] {
        std::shared_ptr<CUpdateImg> update = updater();
        if (!update) return false;
        update->update_img();
        return update->updating.load() != 0;
    };
    web_update_hooks().update_img_web = [](const std::string& path) {
        std::shared_ptr<CUpdateImg> update = updater();
        return update ? update->update_img_web(path) : -1;
    };
    web_update_hooks().flash_bytes = [] { return getFlashSize() * 512; };
    web_update_hooks().progress = [] {
        std::shared_ptr<CUpdateImg> update = updater();
        return update ? update->progress.load() : 0;
    };
}
