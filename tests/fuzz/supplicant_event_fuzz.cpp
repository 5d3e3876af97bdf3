// Fuzz target: the sink's handling of the P2P supplicant's event lines. The
// first byte picks the sink's mode (1 or 2); the rest is event lines, one a
// line, each handed over as the control socket's reader does (at most 4095
// bytes, terminated). The lines of one input run in order on one fresh
// controller, so later lines meet the peers earlier ones recorded. No
// supplicant is connected: every command the machine sends fails.
//
// Two things the machine would start are kept out of reach, as they leave
// this process: before each line the role is set back to none (as group
// owner or client a group start runs the DHCP server or the client's
// thread), and a line naming AP-STA-CONNECTED runs on an empty peer map (a
// known peer would get the group owner's thread). The pause after a lost
// own group is skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/temp_dir.h"
#include "log/Logging.h"
#include "main.h"
#include "miracast/wpa_p2p/wpa_cli.h"

extern "C" unsigned int sleep(unsigned int) { return 0; }

namespace {

constexpr size_t kMostLines = 32;
constexpr size_t kLongestLine = 4095;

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
        spMirrorCtrlPtr = made;
        return made;
    }();
    return ctx;
}

void handle(CSinkCtl& ctl, std::string line)
{
    ctl.role = SINK_ROLE_NONE;
    std::map<std::string, std::shared_ptr<CP2pDevice>> known;
    const bool joins = line.find("AP-STA-CONNECTED") != std::string::npos;
    if (joins) known.swap(ctl.peer_map);
    sink_handle_event(line.data());
    if (joins) {
        // A peer found by a line naming the event in its text joins the
        // others, unless its address was known.
        known.merge(ctl.peer_map);
        ctl.peer_map.swap(known);
    }
    // Every recorded text stays terminated within its field.
    for (const auto& [addr, peer] : ctl.peer_map) {
        if (addr != peer->dev_addr) abort();
        for (const char* text : {peer->name, peer->dev_addr, peer->iface_addr, peer->pri_dev_type, peer->peer_iface,
                                 peer->peer_dev, peer->wps_method, peer->neg_role, peer->pin})
            (void)strlen(text);
        if (peer->pin[0] && strspn(peer->pin, "0123456789") != strlen(peer->pin)) abort(); // a PIN is digits
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::shared_ptr<CMirrorCtrl> ctx = context();
    ctx->miracast_type = data[0] & 1 ? 2 : 1;
    auto ctl = std::make_shared<CSinkCtl>(0);
    set_sink_ctl(ctl);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const char* end = text + size - 1;
    for (size_t lines = 0; text < end && lines < kMostLines; ++lines) {
        const char* stop = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(end - text)));
        if (!stop) stop = end;
        std::string line(text, static_cast<size_t>(stop - text) > kLongestLine ? kLongestLine : static_cast<size_t>(stop - text));
        handle(*ctl, line);
        text = stop + 1;
    }
    set_sink_ctl(nullptr);
    return 0;
}
