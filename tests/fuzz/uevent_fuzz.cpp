// Fuzz target: the device-event dispatcher. The first byte picks the
// listener the event comes from; the rest is the event as the kernel sends
// it (NUL-separated lines). The box's files lie under an empty root, so no
// device of this machine is opened, and the box is quitting, so no event
// waits before it acts.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/temp_dir.h"
#include "hotplug/uevent.h"
#include "log/Logging.h"
#include "main.h"

namespace {

void drop_log(const char*, size_t) {}

std::shared_ptr<CMirrorCtrl> context()
{
    static std::shared_ptr<CMirrorCtrl> ctx = [] {
        // Removed with everything the box wrote in it when the process ends.
        static TempDir root;
        if (!root.made()) abort();
        setenv("BOX_ROOT", root.path().c_str(), 1);
        Logger::setOutput(drop_log);
        auto made = std::make_shared<CMirrorCtrl>();
        made->quit_flag = 1;
        spMirrorCtrlPtr = made;
        return made;
    }();
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::shared_ptr<CMirrorCtrl> ctx = context();
    static const UEVENT_TYPE types[] = {UEVENT_DONGLE, UEVENT_UDISK, UEVENT_INPUT, UEVENT_HDMI};
    const UEVENT_TYPE type = types[data[0] % 4];
    // Terminated after its length, as the listeners hand it on.
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    parse_uevent(type, text.data());
    ctx->pairing_state = -1;
    ctx->input_dev_num = 0;
    return 0;
}
