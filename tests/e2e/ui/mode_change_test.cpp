// A monitor plugged in while the box plays a USB disk: the output takes the
// monitor's mode, and the external player pauses for the change (14) and
// resumes after it (16, then 15).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "box_harness.h"
#include "monitor_plug.h"

using namespace e2e;

namespace {

TEST(ModeChange, AMonitorPluggedInDuringUsbPlaybackPausesThePlayerAndResumesIt)
{
#ifndef SEND_UEVENT
    GTEST_SKIP() << "send_uevent is made only in the full build";
#else
    std::string why;
    if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    TestRoot root;
    root.write("/sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
    root.write("/sys/class/drm/card0-HDMI-A-1/modes", "");
    std::filesystem::create_directories(root.path("/media/usb0"));
    root.write("/media/usb0/talk.mp4", "not really a video: the player is a stand-in");
    root.write("/stubs/ruzirezo.conf", "seconds=600\n");
    BoxProcess box(root);

    // The player has started and the box has answered it.
    const auto told = [&] { return root.read("/stubs/ruzirezo.received"); };
    ASSERT_TRUE(wait_until([&] { return told() == "12 0\n"; }, 120s)) << told() << box.output();

    // The monitor comes: the output takes its mode.
    ASSERT_TRUE(plug_monitor(root, SEND_UEVENT, "1280x720 60 preferred\n", 1280, 720)) << box.output();
    EXPECT_TRUE(wait_until([&] { return told() == "12 0\n14 0\n16 0\n15 0\n"; }, 30s)) << told() << box.output();
    // Start-up and the change of mode stay within the first burst of lines
    // each place in the code writes.
    EXPECT_EQ(box.output().find(" lines from here held back"), std::string::npos) << box.output();
#endif
}

} // namespace
