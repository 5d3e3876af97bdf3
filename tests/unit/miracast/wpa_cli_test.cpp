// Requests to the P2P supplicant that get no answer are logged without the
// PIN they carry.
#include "miracast/wpa_p2p/wpa_cli.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "miracast/wpa_p2p/wpa_ctrl.h"

namespace {

TEST(WpaCli, AFailedRequestIsLoggedWithItsPinMasked)
{
    TempDir root;
    ScopedEnv box_root("BOX_ROOT", root.path());
    // Creates the box's tmp folder, where wpa_ctrl_open places its local socket when it is given
    // no folder of its own.
    root.write("tmp/.keep", "");
    // A supplicant that goes away once the connection is made: every
    // request then fails.
    const std::string path = root.path("p2p0");
    int supplicant = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(supplicant, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The supplicant socket must be bound before opening, since opening with no supplicant there
    // returns null.
    wpa_ctrl* ctrl = wpa_ctrl_open(path.c_str());
    ASSERT_NE(ctrl, nullptr);
    // Closing and unlinking only after the connection exists leaves ctrl pointing at nothing, so
    // every request fails.
    close(supplicant);
    unlink(path.c_str());

    struct Case {
        const char* cmd;
        std::vector<const char*> args;
        const char* logged;
    } cases[] = {
        {"WPS_PIN", {"any", "12345670"}, "'WPS_PIN any [REMOVED]' command failed."},
        {"P2P_CONNECT", {"02:11:22:33:44:55", "12345670", "display", "go_intent=1"},
         "'P2P_CONNECT 02:11:22:33:44:55 [REMOVED] display go_intent=1' command failed."},
        // A push-button request carries no secret.
        {"P2P_CONNECT", {"02:11:22:33:44:55", "pbc", "go_intent=14"},
         "'P2P_CONNECT 02:11:22:33:44:55 pbc go_intent=14' command failed."},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps one case's logged line from satisfying the next case's
        // check.
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        int ret = wpa_cli_cmd(ctrl, c.cmd, 1, static_cast<int>(c.args.size()), c.args.data());
        const std::string out = log.messages();
        EXPECT_EQ(ret, -1) << c.logged;
        // The masked line must appear, showing the failure itself is still reported.
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        // The PIN must be absent from every captured line, debug level included, not just the
        // failure line.
        EXPECT_EQ(out.find("12345670"), std::string::npos) << out;
    }
    wpa_ctrl_close(ctrl);
}

} // namespace
