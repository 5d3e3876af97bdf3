// The end of start-up: the AirPlay receiver, and the publisher helper once
// the receiver is up, with the system programs replaced by recording stubs.
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <string>

#include "common/temp_dir.h"
#include "main.h"
#include "services/service_hooks.h"

namespace {

TEST(Startup, PublisherStartsOnlyAfterTheAirplayReceiverCameUp)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    for (const char* program : {"killall", "vq_publisher"})
        root.write(std::string("bin/") + program, "#!/bin/sh\necho \"${0##*/} $*\" >> \"" + root.path("commands.log") + "\"\n",
                   0755);
    root.write("params/conf/etc/hostapd.conf", "interface=wlan0\nssid=Room 5\nchannel=36\n");
    ScopedEnv box_root("BOX_ROOT", root.path());
    ScopedEnv path("PATH", root.path("bin"));

    struct Case {
        const char* what;
        int multishow_on, multishow_mode;
        bool built;  // the build holds an AirPlay receiver
        int result;  // what its start gives
        int airplay_starts;
        std::string commands;
    } cases[] = {
        {"receiver up", 0, 0, true, 0, 1, "killall vq_publisher\nvq_publisher Room 5\n"},
        {"multishow sender", 1, 1, true, 0, 1, "killall vq_publisher\nvq_publisher Room 5\n"},
        {"receiver failed", 0, 0, true, -1, 1, ""},
        {"multishow receiver: no AirPlay at all", 1, 0, true, 0, 0, ""},
        {"no receiver in this build", 0, 0, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("commands.log", "");
        CMirrorCtrl ctx;
        ctx.multishow_on = c.multishow_on;
        ctx.multishow_mode = c.multishow_mode;
        int starts = 0;
        service_hooks().start_airplay = nullptr;
        if (c.built)
            service_hooks().start_airplay = [&starts, &c] {
                ++starts;
                return c.result;
            };
        start_airplay_and_publisher(ctx);
        EXPECT_EQ(starts, c.airplay_starts);
        EXPECT_EQ(root.read("commands.log"), c.commands);
    }
    service_hooks().start_airplay = nullptr;
}

} // namespace
