#include "display_fixture.h"

// The input thread moves the cursor with every mouse report, the message
// server and the supervisor raise and lower the picture plane and the cursor,
// and other threads ask for the output size, all while a hotplug or the
// settings page changes the mode, which replaces the whole device.
TEST_F(DisplayFixture, CallsFromOtherThreadsSurviveModeChanges)
{
    Display& d = start_display_thread();
    ctx_->media_num = 2;
    display_hooks().source_map_size = [] { return 2; };
    std::atomic<bool> stop{false};
    std::atomic<int> moves{0}, toggles{0}, odd_sizes{0};

    std::thread mouse([&] {
        for (int i = 0; !stop; ++i) {
            d.cursor_move(i % 2 ? 7 : -5, i % 3 ? 3 : -4);
            if (i % 50 == 0) d.drm_show_cursor(i % 100 ? EDISPLAY_PIC_OFF : EDISPLAY_PIC_ON);
            if (i % 50 == 25) d.set_cursor_border_default();
            int x, y;
            d.get_cursor_position(x, y);
            ++moves;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread pictures([&] {
        for (int i = 0; !stop; ++i) {
            d.drm_show_picture(i % 2 ? EDISPLAY_PIC_ON : EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
            if (i % 5 == 0) d.update_picture(PIC_BLACK);
            d.cursor_is_on();
            ++toggles;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread readers([&] {
        while (!stop) {
            int w, h, sw, sh;
            d.get_output_res(w, h);
            d.get_output_stride(sw, sh);
            // Always one mode's size, never half of two.
            if (!((w == 1280 && h == 720) || (w == 1920 && h == 1080))) ++odd_sizes;
            if (!((sw == 1280 && sh == 720) || (sw == 1920 && sh == 1088))) ++odd_sizes;
            float ratio = d.get_crtc_ratio();
            if (ratio != 1280.0f / 720.0f && ratio != 1920.0f / 1080.0f) ++odd_sizes;
            d.get_curdisplaymode_vrefresh();
            d.get_drm_fd();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const char* modes[] = {"1280x720P60", "1920x1080P60"};
    for (int i = 0; i < 20; ++i) {
        int moved = moves, toggled = toggles;
        if (i % 4 == 3) { // a hotplug: the monitor's preferred mode
            monitor("connected", i % 8 == 3 ? "1280x720 60 preferred\n" : "1920x1080 60 preferred\n");
            setting("mpp", "video_hdmi_res", "auto");
            EXPECT_EQ(d.hdmi_modepreferred(), 0);
        } else {
            EXPECT_EQ(d.do_res_change(false, modes[i % 2]), 0);
        }
        // The other threads go on between changes (a picture-plane paint
        // under ThreadSanitizer on a busy machine may take seconds).
        EXPECT_TRUE(wait_until([&] { return moves > moved + 5 && toggles > toggled + 5; }, std::chrono::seconds(60)));
    }
    stop = true;
    mouse.join();
    pictures.join();
    readers.join();

    EXPECT_EQ(odd_sizes, 0);
    EXPECT_TRUE(d.mInited);
    int w, h;
    d.get_output_res(w, h);
    EXPECT_EQ(w, 1280); // the last change: a monitor preferring 720p
    EXPECT_EQ(h, 720);
    EXPECT_EQ(screen().width, 1280u);
    d.set_cursor_border_default();
    EXPECT_EQ(d.cursor_move(5000, 5000), 0);
    int x, y;
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 1280);
    EXPECT_EQ(y, 720);
}
