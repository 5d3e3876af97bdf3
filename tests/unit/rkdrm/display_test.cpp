#include "rkdrm/display.h"

#include <vector>

#include "common/log_capture.h"
#include "display_fixture.h"
#include "rkdrm/mode_table.h"

namespace {

uint64_t connector_property(int fd, const char* name)
{
    KmsDevice* kms = kms_device(fd);
    drmModeRes* res = kms->get_resources();
    uint64_t value = ~0ull;
    for (int i = 0; i < res->count_connectors; ++i) {
        drmModeConnector* c = kms->get_connector(res->connectors[i]);
        for (int p = 0; c && p < c->count_props; ++p) {
            drmModePropertyRes* prop = kms->get_property(c->props[p]);
            if (prop && std::strcmp(prop->name, name) == 0) value = c->prop_values[p];
            kms->free_property(prop);
        }
        kms->free_connector(c);
    }
    kms->free_resources(res);
    return value;
}

} // namespace

using DisplaySetUp = DisplayFixture;

TEST_F(DisplaySetUp, StartUpSetsThePreferredModeWithThreeBlackBuffers)
{
    monitor("connected", "1280x720 60\n1920x1080 50 preferred\n");
    Display& d = make_display();
    EXPECT_TRUE(d.mInited);
    int w = 0, h = 0;
    d.get_output_res(w, h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    d.get_output_stride(w, h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1088);
    EXPECT_EQ(d.mMode, 9);
    EXPECT_EQ(d.get_curdisplaymode_vrefresh(), 50);
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1920.0f / 1080.0f);
    EXPECT_GE(d.get_drm_fd(), 0);
    EXPECT_NE(d.get_pic_plane(), nullptr);
    VirtualScreen s = screen();
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    EXPECT_EQ(ctx_->dec_ch_num, 9); // screen_mode default 4: nine windows
}

TEST_F(DisplaySetUp, HeadlessStartThenHotplugSetsThePreferredMode)
{
    monitor("disconnected", "");
    Display& d = make_display();
    EXPECT_EQ(d.mHdmiPreStatus, 0);
    EXPECT_EQ(screen().width, 1920u); // 1080p60 without a monitor
    EXPECT_EQ(d.mMode, 8);

    monitor("connected", "1920x1080 60\n1280x720 60 preferred\n");
    // What the HDMI hotplug handling does on a change from 0 to 1.
    int now = d.hdmi_hotplug_in();
    ASSERT_EQ(now, 1);
    EXPECT_EQ(d.hdmi_modepreferred(), 0);
    d.mHdmiPreStatus = static_cast<uint8_t>(now);
    VirtualScreen s = screen();
    EXPECT_EQ(s.width, 1280u);
    EXPECT_EQ(s.height, 720u);
    EXPECT_EQ(d.mMode, 13);
    EXPECT_TRUE(d.mInited);
}

// A connector whose scan-out buffer cannot be made is skipped: the set-up
// ends without a screen, as without a monitor, and a later change brings
// the screen back.
TEST_F(DisplaySetUp, ModeChangeWithoutAScreenRecovers)
{
    Display& d = make_display();
    EXPECT_EQ(d.do_res_change(false, "1280x720P60"), 0);
    EXPECT_EQ(screen().width, 1280u);

    // Display buffers made, then the scan-out buffer cannot be.
    VirtualKms::inject_failure(VirtualKms::Call::CreateDumb, 3, ENOMEM);
    EXPECT_EQ(d.do_res_change(false, "1920x1080P60"), 0);
    EXPECT_TRUE(d.mInited);
    EXPECT_EQ(d.get_pic_plane(), nullptr);
    EXPECT_EQ(screen().width, 0u);
    VirtualKms::clear_failures();

    // A refused mode set is not fatal: the box runs without a monitor.
    VirtualKms::inject_failure(VirtualKms::Call::SetCrtc, 0, EINVAL);
    EXPECT_EQ(d.do_res_change(false, "1920x1080P60"), 0);
    EXPECT_EQ(screen().width, 0u);
    VirtualKms::clear_failures();

    EXPECT_EQ(d.do_res_change(false, "1920x1080P60"), 0);
    EXPECT_EQ(screen().width, 1920u);
}

// The external player (USB disk, or a URL an AirPlay sender handed over)
// pauses while the mode changes (14) and resumes after it (16, then 15),
// unless something else takes the screen then.
TEST_F(DisplaySetUp, AModeChangeDuringPlaybackPausesThePlayerAndResumesIt)
{
    struct Case {
        const char* what;
        uint8_t usb, url;
        int sources;
        bool hdmi_input, updating;
        int resetting;
        std::vector<int> told;
    };
    const std::vector<Case> cases = {
        {"nothing played", 0, 0, 0, false, false, 0, {}},
        {"USB disk", 1, 0, 0, false, false, 0, {14, 16, 15}},
        {"URL", 0, 1, 0, false, false, 0, {14, 16, 15}},
        {"USB disk behind a cast", 1, 0, 1, false, false, 0, {14}},
        {"URL with a cast shown", 0, 1, 1, false, false, 0, {14, 16, 15}},
        {"USB disk with the HDMI input shown", 1, 0, 0, true, false, 0, {14}},
        {"URL during a firmware update", 0, 1, 0, false, true, 0, {14}},
        {"USB disk during a factory reset", 1, 0, 0, false, false, 1, {14}},
    };
    Display& d = make_display();
    std::vector<int> told;
    bool updating = false, signal = false;
    display_hooks().notify_player = [&](int command, int argument) {
        EXPECT_EQ(argument, 0);
        told.push_back(command);
    };
    display_hooks().update_running = [&] { return updating; };
    display_hooks().hdmi_in_signal = [&] { return signal; };
    const char* modes[] = {"1280x720P60", "1920x1080P60"};
    int next = 0;
    for (const Case& c : cases) {
        ctx_->local_playing = c.usb;
        ctx_->url_playing = c.url;
        ctx_->media_num = c.sources;
        ctx_->hdmi_loop_on = c.hdmi_input ? 1 : 0;
        signal = c.hdmi_input;
        updating = c.updating;
        ctx_->factory_resetting = c.resetting;
        told.clear();
        EXPECT_EQ(d.do_res_change(false, modes[next++ % 2]), 0) << c.what;
        EXPECT_EQ(told, c.told) << c.what;
    }
}

TEST_F(DisplaySetUp, MonitorModeWithoutPreferredFlagIsUsedAsItIs)
{
    monitor("connected", "1366x768 60\n1920x1080 60\n");
    Display& d = make_display();
    int w = 0, h = 0;
    d.get_output_res(w, h);
    EXPECT_EQ(w, 1366);
    EXPECT_EQ(h, 768);
    d.get_output_stride(w, h);
    EXPECT_EQ(w, 1376);
    EXPECT_EQ(h, 768);
    EXPECT_EQ(screen().width, 1366u);
}

TEST_F(DisplaySetUp, HdmiColourFormatFollowsTheSetting)
{
    Display& d = make_display();
    // Each case starts from YCbCr (1); a value matching neither name keeps it.
    struct Case {
        const char* value;
        uint64_t want;
    } cases[] = {{"rgb", 0}, {"", 0}, {"R", 0}, {"RGB", 0}, {"ycbcr", 1}, {"YC", 1}, {"YUV", 1}, {"RGBX", 1}};
    for (const Case& c : cases) {
        setting("mpp", "video_hdmi_cs", "RGB");
        d.set_hdmi_cs();
        setting("mpp", "video_hdmi_cs", "YCbCr");
        d.set_hdmi_cs();
        ASSERT_EQ(connector_property(d.get_drm_fd(), "hdmi_output_format"), 1u);
        setting("mpp", "video_hdmi_cs", c.value);
        d.set_hdmi_cs();
        EXPECT_EQ(connector_property(d.get_drm_fd(), "hdmi_output_format"), c.want) << "'" << c.value << "'";
    }
}

TEST_F(DisplaySetUp, HotplugStatusFile)
{
    Display d;
    struct Case {
        const char* text;
        int want;
    } cases[] = {{"connected", 1}, {"disconnected", 0}, {"unknown", 0}, {"", 0}};
    for (const Case& c : cases) {
        std::ofstream(root_ + "/sys/class/drm/card0-HDMI-A-1/status") << c.text;
        EXPECT_EQ(d.hdmi_hotplug_in(), c.want) << c.text;
    }
    std::filesystem::remove(root_ + "/sys/class/drm/card0-HDMI-A-1/status");
    EXPECT_EQ(d.hdmi_hotplug_in(), 0);
}

TEST_F(DisplaySetUp, ScreenModeSettingGivesTheLayoutOrientation)
{
    struct Case {
        const char* screen_mode;
        int want;
    } cases[] = {{"4", 0}, {"5", 1}, {"6", 2}, {"7", 3}, {"0", 0}};
    for (const Case& c : cases) {
        setting("multiscreen", "screen_mode", c.screen_mode);
        setting("mpp", "video_auto_full", c.want == 1 ? "1" : "0");
        Display d;
        EXPECT_EQ(d.get_display_mode(), c.want) << c.screen_mode;
        EXPECT_EQ(ctx_->bAutoFullScreen, c.want == 1 ? 1 : 0);
    }
}

TEST_F(DisplaySetUp, WithoutADeviceGettersAnswerDefaults)
{
    Display d;
    EXPECT_EQ(d.get_drm_fd(), -1);
    EXPECT_EQ(d.get_curdisplaymode_vrefresh(), 60);
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1.7777778f);
    EXPECT_EQ(d.get_map_addr(), nullptr);
    EXPECT_EQ(d.hdmi_modepreferred(), -1);
    EXPECT_EQ(d.wb_start(100), -1);
    EXPECT_EQ(d.get_wb_fence_fd(), -1);
    EXPECT_EQ(get_drm_fd(), -1);
}

// A device without an HDMI connector (its output absent, not just
// unplugged) has nothing to drive: the set-up succeeds without a screen, so
// the threads that wait for the display go on, and the pictures and cursor
// have nowhere to go.
TEST_F(DisplaySetUp, WithoutAConnectorTheBoxRunsWithoutAScreen)
{
    std::filesystem::remove_all(root_ + "/sys/class/drm/card0-HDMI-A-1");
    Display& d = make_display();
    EXPECT_TRUE(d.mInited);
    EXPECT_EQ(d.hdmi_hotplug_in(), 0);
    EXPECT_EQ(d.get_pic_plane(), nullptr);
    EXPECT_EQ(d.get_map_addr(), nullptr);
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1.7777778f);
    EXPECT_EQ(d.update_picture(PIC_HOME), -1);
    EXPECT_EQ(d.drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_KEEP), 0);
    EXPECT_EQ(d.drm_show_cursor(EDISPLAY_PIC_ON), 0);
    EXPECT_EQ(screen().width, 0u);
}

// The HDMI-input capture compares its picture's aspect with this one.
TEST_F(DisplaySetUp, AspectRatioIsTheModesOrSixteenToNineWithoutOne)
{
    Display& d = make_display();
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1920.0f / 1080.0f);
    ASSERT_EQ(d.do_res_change(false, "1280x800P60"), 0);
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1.6f);
    d.deinit();
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1.7777778f);

    ASSERT_EQ(d.do_res_change(false, "1280x800P60"), 0);
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1.6f);
    VirtualKms::inject_failure(VirtualKms::Call::SetCrtc, 0, EINVAL); // no mode set on the new device
    ASSERT_EQ(d.do_res_change(false, "1280x800P60"), 0);
    EXPECT_FLOAT_EQ(d.get_crtc_ratio(), 1.7777778f);
}

TEST_F(DisplaySetUp, DisplayThreadMakesTheDisplayAndShowsFramesUntilQuit)
{
    std::thread thread(display_thread);
    ASSERT_TRUE(wait_until([&] {
        auto d = ctx_->display.load();
        return d && d->mInited;
    }));
    display_ = ctx_->display.load();
    display_->drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    auto src = source(0);
    TestPicture picture(320, 180);
    picture.paint(0xe02020);
    ASSERT_EQ(display_frame_push(picture.frame(0), src), 0);
    ASSERT_TRUE(wait_idle({src.get()}));
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0xe02020));
    ctx_->quit_flag = 1;
    sem_post(&ctx_->display_sem);
    thread.join();
}

// The threads that wait for the display (message server, update thread,
// on-screen display) go on when its start-up set-up could make no scan-out
// buffer: the display is set up, without a screen.
TEST_F(DisplaySetUp, DisplayThreadWithoutAScanOutBufferStillSetsTheDisplayUp)
{
    VirtualKms::inject_failure(VirtualKms::Call::CreateDumb, 3, ENOMEM);
    std::thread thread(display_thread);
    EXPECT_TRUE(wait_until([&] {
        auto d = ctx_->display.load();
        return d && d->mInited;
    }));
    display_ = ctx_->display.load();
    EXPECT_EQ(screen().width, 0u);
    ctx_->quit_flag = 1;
    sem_post(&ctx_->display_sem);
    thread.join();
}

// A monitor whose modes changed is read again; a connector that cannot be
// read leaves the records of before, which stay in use.
TEST_F(DisplaySetUp, ConnectorsReadAgainListTheMonitorsNewModes)
{
    Display& d = make_display();
    monitor("connected", "1280x720 60 preferred\n1024x768 75\n");
    std::string out;
    {
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        EXPECT_EQ(d.hdmi_reread_edid(), 0);
        out = log.messages();
    }
    EXPECT_NE(out.find("  #0 1280x720 60.00 1280 "), std::string::npos) << out;
    EXPECT_NE(out.find("  #1 1024x768 75.00 1024 "), std::string::npos) << out;
    EXPECT_EQ(out.find("1920x1080"), std::string::npos) << "the modes of before are gone\n" << out;

    VirtualKms::inject_failure(VirtualKms::Call::GetConnector, 0, EIO, 1);
    {
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        EXPECT_EQ(d.hdmi_reread_edid(), -1);
        out = log.messages();
    }
    EXPECT_NE(out.find("failed to get connector 0"), std::string::npos) << out;
    // The connector records in use are sound: the colour setting goes to the
    // connector, and a mode change sets the monitor's new preferred mode up.
    setting("mpp", "video_hdmi_cs", "YCbCr");
    d.set_hdmi_cs();
    EXPECT_EQ(connector_property(d.get_drm_fd(), "hdmi_output_format"), 1u);
    ASSERT_EQ(d.hdmi_modepreferred(), 0);
    EXPECT_EQ(screen().width, 1280u);

    Display none;
    EXPECT_EQ(none.hdmi_reread_edid(), -1);
}

TEST_F(DisplaySetUp, DisplayBuffersMadeAgainTakeFramesAgain)
{
    Display& d = make_display();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    auto src = source(0);
    TestPicture picture(320, 180);
    picture.paint(0x20e020);
    std::unique_ptr<CDrmFrame> frame(picture.frame(0));
    d.destroy_display_buf();
    EXPECT_EQ(d.drm_update_frame(frame.get(), 1, 0), -1) << "no buffer to compose into";
    ASSERT_EQ(d.initOuputFrame(), 0);
    ASSERT_EQ(d.drm_update_frame(frame.get(), 1, 0), 0);
    ASSERT_EQ(d.drm_show_frame(frame.get(), 1, src), 0);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0x20e020));

    Display none;
    EXPECT_EQ(none.initOuputFrame(), -1);
}
