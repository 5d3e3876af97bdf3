/*
 * Fills the service and display hook tables with the on-screen display's entry points. Every hook
 * looks the UI object up in the main context at the moment it is called, so one made later by
 * open_ui is found. With no context or no UI, each hook does nothing, reports not ready, or
 * reports address mode 0.
 */
#include "ui/ui_hooks.h"

#include <memory>

#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"
#include "ui/ui.h"

namespace {

std::shared_ptr<CLvglUI> current_ui()
{
    // The local copy keeps the context alive while its ui member is read.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->ui.load() : nullptr;
}

// Made by the UI thread once the display is up.
int open_ui()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return -1;
    // A failed nothrow allocation stores a null, which the reload just after catches.
    ctx->ui.store(std::shared_ptr<CLvglUI>(new (std::nothrow) CLvglUI));
    std::shared_ptr<CLvglUI> ui = ctx->ui.load();
    if (!ui) {
        LOG_ERROR << ">>>> make_shared CLvglUI faied<<<<";
        return -1;
    }
    return ui->init();
}

} // namespace

void install_ui_hooks()
{
    ServiceHooks& service = service_hooks();
    service.open_ui = open_ui;
    service.ui_inited = [] {
        std::shared_ptr<CLvglUI> ui = current_ui();
        return ui && ui->mInited;
    };
    service.ui_timer_handler = [] { lv_timer_handler(); };
    service.ui_address_mode = [] {
        std::shared_ptr<CLvglUI> ui = current_ui();
        return ui ? static_cast<int>(ui->mNoAddr.load()) : 0;
    };

    DisplayHooks& display = display_hooks();
    display.osd_reinit = [] {
        if (std::shared_ptr<CLvglUI> ui = current_ui()) {
            ui->deinit();
            ui->init();
        }
    };
    display.osd_draw_home = [] {
        if (std::shared_ptr<CLvglUI> ui = current_ui()) ui->draw_osd(EOSD_TXT_COLOR_DEFAULT, PIC_HOME, nullptr);
    };
    display.osd_draw_info = [](const char* text) { draw_info(EOSD_TXT_COLOR_DEFAULT, text); };
}
