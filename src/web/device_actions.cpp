// Web callbacks: login passwords, the startup and standby pictures, the
// firmware upgrade and the reboot and factory-reset actions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "config/ini.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/picture_decode.h"
#include "services/service_hooks.h"
#include "ui/ui.h"
#include "web/password_store.h"
#include "web/web_callbacks.h"
#include "web/web_request.h"

namespace {

// Box paths; box_path maps them to real ones at each use.
constexpr const char* kWebPassFile = "/root/web/passfile";
constexpr const char* kControllerPassFile = "/params/conf/ZXpassfile";
// Only the mark's presence is written; it is made empty when missing.
constexpr const char* kPictureMark = "/picture/mark";

// The device's ODM name (mpp: odm_name), "" when absent.
std::string odm_name()
{
    char name[512] = {};
    ini_gets("mpp", "odm_name", "", name, sizeof(name), box_path(kMppIni).c_str());
    return name;
}

std::string stored_password(const char* file, const std::string& key)
{
    char value[512] = {};
    // Looked up under an empty section name; a missing file or key leaves the value empty.
    ini_gets("", key.c_str(), "", value, sizeof(value), box_path(file).c_str());
    return value;
}

int check_password(const char* file, const std::string& key, const char* password)
{
    std::string stored = stored_password(file, key);
    bool ok = password_matches(stored.c_str(), password);
    // The stored value is overwritten before the string goes, so it does not stay in freed memory.
    std::fill(stored.begin(), stored.end(), '\0');
    if (!ok) {
        LOG_WITHIN(web_request_log(), INFO) << " pwd err ";
        return -1;
    }
    return 0;
}

int modify_password(const char* file, const std::string& key, const char* old_password, const char* new_password)
{
    // Refused during a factory reset or firmware update, and for a device whose ODM name is empty,
    // since the key is then empty.
    if (web_writes_refused() || !old_password || !new_password || key.empty()) return -1;
    if (check_password(file, key, old_password) != 0) {
        LOG_INFO << " old pwd err ";
        return -1;
    }
    char hashed[256];
    // Only the hash is written; a hash failure and an ini_puts result other than 1 both give -1.
    if (password_hash(new_password, hashed, sizeof(hashed)) != 0 ||
        ini_puts("", key.c_str(), hashed, box_path(file).c_str()) != 1) {
        LOG_INFO << " save pwd err ";
        return -1;
    }
    // Flushed to storage before success is reported.
    ExecCommand("sync");
    return 0;
}

// The stored upload "/tmp/<name>" as the box sees it; empty when the name
// cannot be one file of /tmp.
std::string upload_path(const char* name)
{
    // A '/' or the names . and .. would reach past one file directly in /tmp: "a/b" gives "".
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return "";
    std::string path = std::string("/tmp/") + name;
    // "/tmp/" takes 5 bytes, leaving names of up to 122.
    if (path.size() > 127) return "";
    return path;
}

int picture_update(const char* name, const char* target, const char* label)
{
    if (web_writes_refused() || !name) return -1;
    std::string path = upload_path(name);
    LOG_INFO << label << path;
    if (path.empty()) return -1;
    std::string real = box_path(path);
    // The upload must exist and pass is_jpeg_supported (0) before it replaces the target.
    if (access(real.c_str(), F_OK) != 0 || is_jpeg_supported(real.c_str()) != 0) return -1;
    if (copy_file_replacing(real.c_str(), box_path(target).c_str()) != 0) return -1;
    LOG_INFO << "copy " << path << " " << target << " ok";
    std::string mark = box_path(kPictureMark);
    // Made only when absent; nothing is written into it.
    if (access(mark.c_str(), F_OK) != 0) {
        int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    ExecCommand("sync");
    return 0;
}

} // namespace

WebUpdateHooks& web_update_hooks()
{
    static WebUpdateHooks hooks;
    return hooks;
}

bool web_writes_refused()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // A nonzero factory_resetting refuses writes even when no update runs; without a context only
    // the update is checked.
    if (ctx && ctx->factory_resetting.load() != 0) return true;
    return firmware_update_running();
}

int32_t login_pwd_chk(char* user, char* password)
{
    // Only the user admin exists for the web login.
    if (!user || !password || strcmp(user, "admin") != 0) return -1;
    return check_password(kWebPassFile, "admin", password);
}

int32_t zxlogin_pwd_chk(char* user, char* password)
{
    std::string odm = odm_name();
    // A device without an ODM name has no controller user.
    if (!user || !password || odm.empty() || odm != user) {
        LOG_WITHIN(web_request_log(), INFO) << " odmname err ";
        return -1;
    }
    // The controller's password is kept under the ODM name as its key.
    return check_password(kControllerPassFile, odm, password);
}

int32_t login_pwd_modify(char* old_password, char* new_password)
{
    return modify_password(kWebPassFile, "admin", old_password, new_password);
}

int32_t zxlogin_pwd_modify(char* old_password, char* new_password)
{
    return modify_password(kControllerPassFile, odm_name(), old_password, new_password);
}

int32_t startup_jpg_update(char* name) { return picture_update(name, "/picture/logo.jpg", " logo jpg "); }

int32_t standby_jpg_update(char* name)
{
    if (picture_update(name, "/picture/home.jpg", " home jpg ") != 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // With the OSD on, the display's picture cache is dropped before the redraw, so draw_info
    // shows the new home picture rather than the one held before.
    if (stored_flag(box_setting::kOsdOn)) {
        std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
        if (ctx) {
            if (std::shared_ptr<Display> display = ctx->display.load()) display->invalidate_jpg_cache();
        }
        draw_info(EOSD_TXT_COLOR_DEFAULT, nullptr);
    }
    return 0;
}

void notify_upgrade_start()
{
    // With no hook installed, nothing is stopped.
    if (service_hooks().stop_all_sources) service_hooks().stop_all_sources();
}

int32_t system_upgrade(char* name)
{
    if (web_writes_refused() || !name) return -1;
    std::string path = upload_path(name);
    LOG_INFO << " update img " << path;
    const WebUpdateHooks& hooks = web_update_hooks();
    // The hook gets the real path; a missing hook counts as a failed update, and no reboot
    // follows.
    if (path.empty() || !hooks.update_img_web || hooks.update_img_web(box_path(path)) != 0) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Capture is turned off first, unless the box is a multishow non-sender.
    if (ctx && !is_multishow_non_sender(*ctx) && service_hooks().capture_disable) service_hooks().capture_disable();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The restart goes through the system's reboot program, as every restart of the box.
    ExecCommand("busybox reboot");
    return 0;
}

int32_t upgrade_progress_read(int* percent)
{
    if (!percent) return -1;
    // Without a progress hook the answer is 0 percent, still with success.
    const WebUpdateHooks& hooks = web_update_hooks();
    *percent = hooks.progress ? hooks.progress() : 0;
    LOG_INFO << " update progress " << *percent;
    return 0;
}

int32_t dev_reboot()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx || web_writes_refused()) return -1;
    // Only queues the reboot on the async event descriptor and returns; a negative send result
    // gives -1.
    return async_send_msg(ctx->async_efd.load(), AsyncIPCMsg{IPC_MSG_REBOOT, 1000}) < 0 ? -1 : 0;
}

int32_t factory_reset()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx || web_writes_refused()) return -1;
    // Queued the same way, with 0 as its second value; the reply is then held back two seconds.
    if (async_send_msg(ctx->async_efd.load(), AsyncIPCMsg{IPC_MSG_FACTORY_RESET, 0}) < 0) return -1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
}
