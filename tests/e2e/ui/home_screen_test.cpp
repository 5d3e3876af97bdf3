// The whole box at start-up: the home picture with the network details drawn
// over it, the PIN among them as stored, and a log that holds neither the
// Wi-Fi passphrase nor the PIN.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "flat_picture.h"
#include "home_picture.h"
#include "screen_glyphs.h"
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

// The details at 1920x1080: from (32, 32), a line every 28 pixels.
constexpr uint32_t kTextTop = 32, kLinePitch = 28;
// The home picture of the PIN test: one light colour, so that a glyph is
// the same pixels on every line.
constexpr uint32_t kPaper = 0xe0e0e0;
// eth0's address: the first line shows every digit.
constexpr const char* kAddress = "109.234.56.78";

// A glyph is taken for a character when it is nearer to that character's
// glyph than a tenth of its ink.
bool alike(const Glyph& glyph, const Glyph& model) { return glyph_distance(glyph, model) <= glyph_ink(model) / 10; }

// The four glyphs that end the PIN line (line 4, after the wired address,
// the Wi-Fi address, the network name and the password) as digits, each
// the digit of the address line whose glyph is nearest ('?' when it is like
// none); or why the screen does not read so.
std::string pin_shown(const VirtualScreen& s)
{
    const uint32_t paper = s.rgb(1500, 540);
    if (s.width != 1920 || s.height != 1080 || !near(paper, kPaper)) return "not the home picture";
    const std::vector<Glyph> address = line_glyphs(s, kTextTop, kLinePitch, paper);
    const size_t length = strlen(kAddress);
    if (address.size() < length) return "the address line holds " + std::to_string(address.size()) + " glyphs";
    std::map<char, const Glyph*> digits;
    std::vector<const Glyph*> dots;
    for (size_t i = 0; i < length; ++i) {
        const Glyph* glyph = &address[address.size() - length + i];
        if (kAddress[i] == '.')
            dots.push_back(glyph);
        else
            digits[kAddress[i]] = glyph;
    }
    // Cut where its characters are: its three dots alike, its ten digits not.
    for (const Glyph* dot : dots)
        if (!alike(*dot, *dots[0])) return "the address line's dots differ";
    for (const auto& [digit, glyph] : digits)
        for (const auto& [other, other_glyph] : digits)
            if (digit != other && alike(*glyph, *other_glyph))
                return std::string("the address line's ") + digit + " and " + other + " look alike";

    const std::vector<Glyph> line = line_glyphs(s, kTextTop + 4 * kLinePitch, kLinePitch, paper);
    if (line.size() <= 4) return "no PIN line";
    std::string read;
    for (size_t i = line.size() - 4; i < line.size(); ++i) {
        char nearest = '?';
        long least = std::numeric_limits<long>::max();
        for (const auto& [digit, glyph] : digits) {
            const long distance = glyph_distance(line[i], *glyph);
            if (distance < least) {
                least = distance;
                nearest = digit;
            }
        }
        read += nearest != '?' && alike(line[i], *digits[nearest]) ? nearest : '?';
    }
    return read;
}

// The PIN that senders must give is on the home screen as stored, whether
// the settings pass sets it before the supervisor's first redraw (a first
// start, the logo shown meanwhile) or after it (a start after a stop, with
// no logo time, while the pass waits 8 s for an access point's interface
// that never comes).
TEST_F(HomeScreen, PinShownIsTheStoredOneAfterAFirstStartAndAfterARestart)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    for (bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "a start after a stop" : "a first start");
        TempDir pictures;
        TestRoot root;
        root.write("/picture/home.jpg", flat_picture(pictures, "home.jpg", kPaper));
        root.write("/params/conf/etc/hostapd.conf",
                   std::string("interface=wlan0\nssid=Conference\nwpa_passphrase=") + kPassphrase + "\nchannel=6\n");
        root.set_setting("wifi_ap", "wifi_on", "1");
        root.set_setting("wifi_ap", "ssid", "Conference");
        root.set_setting("mpp", "pin_code_on", "1");
        if (restart) root.write("/tmp/VKT305.pid", "4242\n");
        NamespaceOptions options;
        options.links = {std::string("eth0,ip=") + kAddress + "/24"};
        BoxProcess box(root, options);
        // Start-up has set the PIN by then.
        ASSERT_TRUE(wait_startup_over(root, 60s)) << box.output();
        char pin[32] = {};
        ini_gets("mpp", "pin_code", "", pin, sizeof(pin), root.path("/params/conf/mpp.ini").c_str());
        ASSERT_EQ(strlen(pin), 4u) << pin;

        // Each picture the screen shows is read once.
        const std::string path = root.path("/tmp/vdrm/screen");
        uint32_t last_read = 0;
        std::string shown = "no picture";
        bool seen = wait_until(
            [&] {
                VirtualScreen screen;
                std::vector<uint32_t> corner;
                if (read_virtual_screen_points(path, {{0, 0}}, corner, screen) != 0 || screen.sequence == last_read ||
                    read_virtual_screen(path, screen) != 0)
                    return false;
                last_read = screen.sequence;
                shown = pin_shown(screen);
                return shown == pin;
            },
            30s);
        EXPECT_TRUE(seen) << "stored " << pin << ", on the screen: " << shown;
    }
}

} // namespace
