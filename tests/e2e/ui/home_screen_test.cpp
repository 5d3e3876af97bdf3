// The whole box at start-up: the home picture with the network details drawn
// over it, and a log that holds neither the Wi-Fi passphrase nor the PIN.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "box_harness.h"
#include "home_picture.h"
#include "config/ini.h"
#include "drm/virtual_screen.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

constexpr const char* kPassphrase = "velvet-otter-4417";

class HomeScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    }
};

// Text pixels in the top-left region where the details are written: the
// home picture is light there, the default text colour black.
int dark_pixels(const VirtualScreen& s, uint32_t& lowest_row)
{
    int dark = 0;
    lowest_row = 0;
    for (uint32_t y = 0; y < 320 && y < s.height; ++y)
        for (uint32_t x = 0; x < 900 && x < s.width; ++x) {
            uint32_t c = s.rgb(x, y);
            if (((c >> 16) & 0xff) < 80 && ((c >> 8) & 0xff) < 80 && (c & 0xff) < 80) {
                ++dark;
                lowest_row = y;
            }
        }
    return dark;
}

TEST_F(HomeScreen, DetailsAreDrawnOverTheHomePictureAndSecretsStayOutOfTheLog)
{
    TestRoot root;
    root.write("/params/conf/etc/hostapd.conf",
               std::string("interface=wlan0\nssid=Conference\nwpa_passphrase=") + kPassphrase + "\nchannel=6\n");
    root.set_setting("wifi_ap", "wifi_on", "1");
    root.set_setting("wifi_ap", "ssid", "Conference");
    root.set_setting("mpp", "pin_code_on", "1");
    BoxProcess box(root); // eth0 up with 192.168.1.100

    // Wired address, Wi-Fi address, network name, password and PIN: five lines of
    // 28 pixels from (32, 32) at 1080p.
    VirtualScreen screen;
    uint32_t lowest = 0;
    bool drawn = wait_until(
        [&] {
            return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && screen.width == 1920 &&
                   home_picture_shown(screen) && dark_pixels(screen, lowest) > 2000 && lowest > 32 + 4 * 28;
        },
        30s);
    ASSERT_TRUE(drawn) << box.output();
    EXPECT_LT(lowest, 32u + 5 * 28 + 10);
    // Nothing above or left of the text's origin.
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 900; x += 3) ASSERT_GT(screen.rgb(x, y) & 0xff, 120u) << x << "," << y;

    ASSERT_TRUE(box.signal(SIGTERM));
    int status = box.wait_exit(60s);
    EXPECT_TRUE(WIFEXITED(status)) << status;

    char pin[32] = {};
    ini_gets("mpp", "pin_code", "", pin, sizeof(pin), root.path("/params/conf/mpp.ini").c_str());
    ASSERT_EQ(strlen(pin), 4u);
    std::string log = box.output();
    EXPECT_NE(log.find("LAN IP:       192.168.1.100"), std::string::npos) << log;
    EXPECT_NE(log.find("Wi-Fi SSID: Conference"), std::string::npos);
    EXPECT_NE(log.find("Password:   ****"), std::string::npos);
    EXPECT_NE(log.find("PIN CODE:  ****"), std::string::npos);
    EXPECT_EQ(log.find(kPassphrase), std::string::npos);
    // The PIN as a number of its own anywhere (not part of a time, a line
    // number or a longer number).
    EXPECT_TRUE(text_match::search(log, std::string("(^|[^0-9:.])") + pin + "($|[^0-9])").empty()) << log;
}

} // namespace
