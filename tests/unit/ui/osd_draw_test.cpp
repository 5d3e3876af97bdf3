// The on-screen display over the home picture on the virtual output: text
// in the line regions, in the setting's colour, hidden lines, redraws, and
// nothing secret in the log.
#include <optional>

#include "common/log_capture.h"
#include "common/program.h"
#include "common/source_dir.h"
#include "lvgl/lvgl.h"
#include "ui/osd_lines.h"
#include "ui/ui.h"
#include "ui/ui_hooks.h"
#include "unit/rkdrm/display_fixture.h"
#include "unit/rkdrm/test_pictures.h"

using test_pictures::colour_distance;

namespace {

constexpr const char* kPassphrase = "correct-horse-battery";
constexpr const char* kPin = "5937";

// Pixels the text changed: where the screen differs clearly from the bare picture.
struct Ink {
    uint32_t x0 = ~0u, y0 = ~0u, x1 = 0, y1 = 0;
    size_t count = 0;
    std::vector<size_t> per_row;
    uint32_t darkest = 0xffffff, brightest = 0;
};

Ink ink(const VirtualScreen& bare, const VirtualScreen& drawn)
{
    Ink out;
    out.per_row.assign(drawn.height, 0);
    for (uint32_t y = 0; y < drawn.height; ++y)
        for (uint32_t x = 0; x < drawn.width; ++x) {
            uint32_t got = drawn.rgb(x, y);
            if (colour_distance(got, bare.rgb(x, y)) <= 60) continue;
            ++out.count;
            ++out.per_row[y];
            out.x0 = std::min(out.x0, x);
            out.y0 = std::min(out.y0, y);
            out.x1 = std::max(out.x1, x);
            out.y1 = std::max(out.y1, y);
            auto level = [](uint32_t c) { return ((c >> 16) & 0xff) + ((c >> 8) & 0xff) + (c & 0xff); };
            if (level(got) < level(out.darkest)) out.darkest = got;
            if (level(got) > level(out.brightest)) out.brightest = got;
        }
    return out;
}

// Lines of text found in [top, top + lines * pitch): the lines with ink in
// their middle rows (the line above reaches down into a line's first rows
// with its descenders).
std::vector<int> inked_lines(const Ink& ink, int top, int pitch, int lines)
{
    std::vector<int> found;
    for (int k = 0; k < lines; ++k) {
        size_t n = 0;
        int first = top + k * pitch + pitch / 4, end = top + k * pitch + pitch * 5 / 6;
        for (int y = first; y < end && y < int(ink.per_row.size()); ++y) n += ink.per_row[y];
        if (n > 20) found.push_back(k);
    }
    return found;
}

class Osd : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        std::string rootfs = source_dir() + "/rootfs";
        std::filesystem::copy(rootfs + "/picture", root_ + "/picture", std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(root_ + "/root/font");
        std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root_ + "/root/font/arial.ttf");
        std::filesystem::create_directories(root_ + "/params/conf/etc");
        hostapd("Meeting Room");
        setting("wifi_ap", "wifi_on", "1");
        ctx_->pin_code_on = 1;
        snprintf(ctx_->pin_code, sizeof(ctx_->pin_code), "%s", kPin);
        snprintf(g_version, sizeof(g_version), "%s", "1.0.0");
        saved_network_ = osd_network();
        osd_network().card_ip = [this](const char* ifname, char* ip) {
            const std::string& a = std::string(ifname) == "eth0" ? eth_ip_ : sta_ip_;
            if (a.empty()) return -1;
            snprintf(ip, 16, "%s", a.c_str());
            return 1;
        };
        osd_network().link_status = [this](const char*) { return eth_ip_.empty() ? 0 : 1; };
    }
    void TearDown() override
    {
        ui_.reset();
        if (ctx_) ctx_->ui.store(nullptr);
        osd_network() = saved_network_;
        DisplayFixture::TearDown();
    }

    void hostapd(const std::string& ssid)
    {
        std::ofstream(root_ + "/params/conf/etc/hostapd.conf")
            << "interface=wlan0\nssid=" << ssid << "\nwpa_passphrase=" << kPassphrase << "\nchannel=6\n";
    }
    // The display as start-up leaves it, with the on-screen display set up.
    CLvglUI& start()
    {
        Display& d = make_display();
        ctx_->display.store(display_);
        (void)d;
        ui_ = std::make_shared<CLvglUI>();
        ctx_->ui.store(ui_);
        EXPECT_EQ(ui_->init(), 0);
        return *ui_;
    }
    // What the UI thread does every 30 ms.
    void run_ui()
    {
        MutexLockGuard guard(ctx_->lvgl_lock);
        lv_timer_handler();
    }
    VirtualScreen bare_home()
    {
        display_->update_picture(PIC_HOME);
        return screen();
    }
    VirtualScreen home_with_text(const char* text = nullptr)
    {
        ui_->draw_osd(EOSD_TXT_COLOR_DEFAULT, PIC_HOME, text);
        run_ui();
        return screen();
    }
    std::shared_ptr<CLvglUI> ui_;
    OsdNetwork saved_network_;
    std::string eth_ip_, sta_ip_;
};

TEST_F(Osd, InformationLinesAppearInTheirRegionsInBlack)
{
    CLvglUI& ui = start();
    EXPECT_EQ(ui.canvas_width(), 1920);
    EXPECT_EQ(ui.canvas_height(), 1088);
    EXPECT_EQ(ui.font_size(), 28);
    VirtualScreen bare = bare_home();
    Ink text = ink(bare, home_with_text());
    // Five lines of 28 pixels from (32, 32): version, Wi-Fi address, name,
    // password, PIN; nothing left of or above the origin, nothing below.
    EXPECT_EQ(inked_lines(text, 32, 28, 7), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_GE(text.x0, 32u);
    EXPECT_GE(text.y0, 32u);
    EXPECT_LT(text.y1, 32u + 5 * 28 + 8);
    EXPECT_GT(text.x1, 32u + 300); // "Password:   correct-horse-battery"
    EXPECT_LT(text.x1, 960u);
    EXPECT_LE(colour_distance(text.darkest, 0x000000), 30) << std::hex << text.darkest;
    EXPECT_EQ(ui.mNoAddr, 1u);

    // An address comes: the first line carries it instead of the version.
    eth_ip_ = "10.20.30.40";
    Ink with_address = ink(bare, home_with_text());
    EXPECT_EQ(ui.mNoAddr, 0u);
    EXPECT_EQ(inked_lines(with_address, 32, 28, 7), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Osd, ColourSettingWhiteDrawsWhiteText)
{
    setting("mpp", "osd_color", "white");
    // A mid-grey home picture, so either colour shows.
    std::string ppm = root_ + "/grey.ppm";
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n64 36\n255\n" << std::string(64 * 36 * 3, char(0x80));
    }
    std::filesystem::remove(root_ + "/picture/home.jpg");
    ASSERT_EQ(run_program({"ffmpeg", "-loglevel", "error", "-i", ppm, root_ + "/picture/home.jpg"}).status, 0);
    start();
    VirtualScreen bare = bare_home();
    Ink white = ink(bare, home_with_text());
    ASSERT_GT(white.count, 500u);
    EXPECT_LE(colour_distance(white.brightest, 0xffffff), 30) << std::hex << white.brightest;
    EXPECT_GT(colour_distance(white.darkest, 0x000000), 60) << std::hex << white.darkest;

    setting("mpp", "osd_color", "bl");
    Ink black = ink(bare, home_with_text());
    EXPECT_LE(colour_distance(black.darkest, 0x000000), 30);
    EXPECT_GT(colour_distance(black.brightest, 0xffffff), 60);
}

TEST_F(Osd, PasswordLineHiddenBySettingAndNameChangeRedraws)
{
    start();
    VirtualScreen bare = bare_home();
    VirtualScreen first = home_with_text();

    setting("mpp", "osd_wifi_pwd_show", "0");
    Ink hidden = ink(bare, home_with_text());
    EXPECT_EQ(inked_lines(hidden, 32, 28, 7), (std::vector<int>{0, 1, 2, 3})); // the PIN moved up
    setting("mpp", "osd_wifi_pwd_show", "1");

    // The network is renamed; the web side redraws the home screen.
    hostapd("Board Room 2");
    VirtualScreen renamed = home_with_text();
    Ink changed = ink(first, renamed);
    EXPECT_EQ(inked_lines(changed, 32, 28, 7), (std::vector<int>{2}));
}

TEST_F(Osd, OsdOffShowsThePictureButStatusLinesStillAppear)
{
    setting("mpp", "osd_on", "0");
    start();
    VirtualScreen bare = bare_home();
    EXPECT_EQ(ink(bare, home_with_text()).count, 0u);

    draw_info(EOSD_TXT_COLOR_DEFAULT, "Pairing finished.");
    run_ui();
    Ink status = ink(bare, screen());
    EXPECT_EQ(inked_lines(status, 32, 28, 7), (std::vector<int>{0}));
}

TEST_F(Osd, UpdatePictureIsNeverOverdrawn)
{
    start();
    ASSERT_EQ(display_->update_picture(PIC_UPGRADING), 0);
    VirtualScreen updating = screen();
    ui_->draw_osd(EOSD_TXT_COLOR_DEFAULT, PIC_HOME, nullptr);
    draw_info(EOSD_TXT_COLOR_DEFAULT, "Pairing finished.");
    run_ui();
    EXPECT_EQ(screen().pixels, updating.pixels);
}

TEST_F(Osd, PassphraseAndPinAreNeverLogged)
{
    LogCapture log;
    start();
    home_with_text();
    std::string logged = log.str();
    EXPECT_NE(logged.find("Wi-Fi SSID: Meeting Room"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Password:   ****"), std::string::npos);
    EXPECT_NE(logged.find("PIN CODE:  ****"), std::string::npos);
    EXPECT_EQ(logged.find(kPassphrase), std::string::npos);
    EXPECT_EQ(logged.find(std::string("PIN CODE:  ") + kPin), std::string::npos);
}

// The canvas is 1088 lines high at 1080p; the blend stops at the picture
// buffer's last line and still covers all of it.
TEST_F(Osd, FlushCoversThePictureBufferExactlyInEveryLayout)
{
    for (const char* screen_mode : {"4", "6", "7"}) {
        setting("multiscreen", "screen_mode", screen_mode);
        ui_.reset();
        CLvglUI& ui = start();
        std::vector<lv_color_t> red(size_t(ui.canvas_width()) * ui.canvas_height());
        for (lv_color_t& c : red) c.full = 0xFFFF0000;
        lv_disp_drv_t drv{};
        drv.hor_res = ui.canvas_width();
        drv.ver_res = ui.canvas_height();
        lv_area_t all{0, 0, drv.hor_res - 1, drv.ver_res - 1};
        disp_flush(&drv, &all, red.data());
        VirtualScreen s = screen();
        ASSERT_EQ(s.height, 1080u);
        for (uint32_t y : {0u, 1079u})
            for (uint32_t x : {0u, 1919u}) EXPECT_EQ(s.rgb(x, y), 0xff0000u) << screen_mode << " at " << x << "," << y;
    }
}

TEST_F(Osd, TurnedLayoutBlendsTheTextTurnedOntoTheScreen)
{
    setting("multiscreen", "screen_mode", "6"); // display mode 2: turned by 90 degrees
    CLvglUI& ui = start();
    EXPECT_EQ(ui.canvas_width(), 1088);
    EXPECT_EQ(ui.canvas_height(), 1920);
    VirtualScreen bare = bare_home();
    Ink text = ink(bare, home_with_text());
    ASSERT_GT(text.count, 500u);
    // Canvas lines from y = 32 downwards become columns from x = 1919 - 32
    // leftwards; the text runs down the screen from y = 32.
    EXPECT_LE(text.x1, 1919u - 32);
    EXPECT_GE(text.x0, 1919u - 32 - 5 * 28 - 8);
    EXPECT_GE(text.y0, 32u);
    EXPECT_GT(text.y1, 32u + 300);
}

TEST_F(Osd, AModeChangeSetsTheDisplayUpAgainAndRedrawsTheHomeScreen)
{
    install_ui_hooks();
    std::ofstream(root_ + "/tmp/VKT305.pid") << "1\n"; // running: not the first set-up
    CLvglUI& ui = start();
    ASSERT_EQ(display_->do_res_change(false, "1280x720P60"), 0);
    EXPECT_EQ(ui.canvas_width(), 1280);
    EXPECT_EQ(ui.canvas_height(), 720);
    EXPECT_EQ(ui.font_size(), 20);
    run_ui();
    VirtualScreen drawn = screen();
    ASSERT_EQ(drawn.width, 1280u);
    VirtualScreen bare = bare_home();
    // Origin (32, 16) at 720p, lines of 20 pixels.
    Ink text = ink(bare, drawn);
    EXPECT_EQ(inked_lines(text, 16, 20, 7), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_GE(text.x0, 32u);
}

} // namespace
