// The UI library stand-in: text really drawn with the font, wrapped and
// anti-aliased, on a transparent screen handed to the flush callback.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lvgl/lvgl.h"

namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Every pixel buffer is kW * kH * 4 bytes; the tests read byte 3 of each pixel as its alpha and
// bytes 0 to 2 as its colour.
constexpr int kW = 400, kH = 200;

struct Flushed {
    int count = 0;
    lv_area_t area{};
    std::vector<uint8_t> pixels;
    bool report_ready = true;
};
Flushed g_flushed;

void flush(lv_disp_drv_t* drv, const lv_area_t* area, lv_color_t* px)
{
    ++g_flushed.count;
    g_flushed.area = *area;
    const auto* bytes = reinterpret_cast<const uint8_t*>(px);
    // The whole screen is copied whatever the area says; full_refresh, set in SetUp, makes the
    // area the whole screen anyway.
    g_flushed.pixels.assign(bytes, bytes + size_t(kW) * kH * 4);
    // Until lv_disp_flush_ready is called, the display holds the next flush back, which the
    // flush-ordering test relies on by clearing report_ready.
    if (g_flushed.report_ready) lv_disp_flush_ready(drv);
}

class Lvgl : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_flushed = Flushed{};
        lv_init();
        ASSERT_TRUE(lv_freetype_init(16, 0, 0));
        info_.name = kFont;
        // The tests treat this weight as text about 28 pixels high when they bound where the
        // glyphs land.
        info_.weight = 28;
        ASSERT_TRUE(lv_ft_font_init(&info_));
        lv_disp_draw_buf_init(&draw_, draw_px_.data(), nullptr, kW * kH);
        lv_disp_drv_init(&drv_);
        drv_.hor_res = kW;
        drv_.ver_res = kH;
        drv_.draw_buf = &draw_;
        drv_.full_refresh = 1;
        // With a transparent screen and background, untouched pixels keep alpha 0, which inked_box
        // and the colour checks depend on.
        drv_.screen_transp = 1;
        drv_.flush_cb = flush;
        disp_ = lv_disp_drv_register(&drv_);
        ASSERT_NE(disp_, nullptr);
        lv_disp_set_bg_opa(disp_, LV_OPA_TRANSP);
        canvas_ = lv_canvas_create(lv_scr_act());
        lv_canvas_set_buffer(canvas_, canvas_px_.data(), kW, kH, LV_IMG_CF_TRUE_COLOR_ALPHA);
        lv_color_t white;
        white.full = 0xFFFFFFFF;
        // The canvas starts with alpha 0 everywhere.
        lv_canvas_fill_bg(canvas_, white, LV_OPA_TRANSP);
        lv_timer_handler(); // the empty screen
        // The first handler call flushed the empty screen; the count is reset so each test counts
        // only its own flushes.
        g_flushed.count = 0;
    }
    void TearDown() override
    {
        // disp_ is null when a test has already removed the display itself.
        if (disp_) lv_disp_remove(disp_);
        lv_ft_font_destroy(info_.font);
        lv_freetype_destroy();
    }

    // Text is wrapped to max_w pixels starting at x. argb is stored whole as the colour, which is
    // black by default, as the first test expects.
    void draw(const char* text, lv_coord_t x, lv_coord_t y, lv_coord_t max_w, uint32_t argb = 0xFF000000)
    {
        lv_draw_label_dsc_t dsc;
        lv_draw_label_dsc_init(&dsc);
        dsc.font = info_.font;
        dsc.color.full = argb;
        lv_canvas_draw_text(canvas_, x, y, max_w, &dsc, text);
    }

    // The box around every pixel that is not fully transparent; false when none.
    static bool inked_box(const std::vector<uint8_t>& px, int& x0, int& y0, int& x1, int& y1)
    {
        // The box starts inverted so the first inked pixel sets all four bounds, and x1 stays -1
        // when no pixel is inked. For example, pixel (1, 2) has its alpha at (2 * 400 + 1) * 4 + 3
        // = 3207.
        x0 = y0 = 1 << 30;
        x1 = y1 = -1;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                if (px[(size_t(y) * kW + x) * 4 + 3] != 0) {
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x);
                    y1 = std::max(y1, y);
                }
        return x1 >= 0;
    }

    lv_ft_info_t info_{};
    std::vector<uint8_t> draw_px_ = std::vector<uint8_t>(size_t(kW) * kH * 4);
    std::vector<uint8_t> canvas_px_ = std::vector<uint8_t>(size_t(kW) * kH * 4);
    lv_disp_draw_buf_t draw_{};
    lv_disp_drv_t drv_{};
    lv_disp_t* disp_ = nullptr;
    lv_obj_t* canvas_ = nullptr;
};

TEST_F(Lvgl, TextIsDrawnAntiAliasedInsideItsLineAndFlushedWhole)
{
    draw("Hello 42", 10, 20, 380);
    lv_timer_handler();
    ASSERT_EQ(g_flushed.count, 1);
    // Because of full_refresh, each flush covers the whole screen, from (0, 0) to (399, 199).
    EXPECT_EQ(g_flushed.area.x1, 0);
    EXPECT_EQ(g_flushed.area.y1, 0);
    EXPECT_EQ(g_flushed.area.x2, kW - 1);
    EXPECT_EQ(g_flushed.area.y2, kH - 1);

    int x0, y0, x1, y1;
    ASSERT_TRUE(inked_box(g_flushed.pixels, x0, y0, x1, y1));
    // One line of 28-pixel text starting at (10, 20): capitals reach up near
    // the top of the line, nothing goes left of the start or below one line.
    EXPECT_GE(x0, 10);
    EXPECT_LE(x0, 14);
    EXPECT_GE(y0, 20);
    EXPECT_LE(y0, 30);
    EXPECT_LE(y1, 20 + 34);
    EXPECT_GT(x1, 10 + 80); // eight characters of about 15 px
    EXPECT_LT(x1, 10 + 160);

    int solid = 0, partial = 0;
    for (size_t i = 0; i < g_flushed.pixels.size(); i += 4) {
        uint8_t a = g_flushed.pixels[i + 3];
        if (a == 0) continue;
        // Even partly transparent pixels are pure black, so the smoothing is carried by alpha and
        // not by mixing colours.
        EXPECT_EQ(g_flushed.pixels[i] | g_flushed.pixels[i + 1] | g_flushed.pixels[i + 2], 0) << "not black at " << i;
        (a == 255 ? solid : partial)++;
    }
    EXPECT_GT(solid, 50);
    EXPECT_GT(partial, 50); // smooth edges
}

TEST_F(Lvgl, LongTextWrapsAtSpacesWithinItsWidthAndLineFeedsBreak)
{
    draw("wide words wrap here", 0, 0, 120);
    lv_timer_handler();
    int x0, y0, x1, y1;
    ASSERT_TRUE(inked_box(g_flushed.pixels, x0, y0, x1, y1));
    // Wrapped at 120 pixels, no ink reaches x = 120, and ink below y = 64 means the text took more
    // than two lines.
    EXPECT_LT(x1, 120);
    EXPECT_GT(y1, 2 * 32); // at least three lines of about 33 px

    // The canvas is cleared so the second drawing is measured alone.
    lv_canvas_fill_bg(canvas_, lv_color_hex(0xffffff), LV_OPA_TRANSP);
    draw("A\nB", 0, 0, 380);
    lv_timer_handler();
    ASSERT_TRUE(inked_box(g_flushed.pixels, x0, y0, x1, y1));
    EXPECT_LT(x1, 40); // B under A, not beside it
    EXPECT_GT(y1, 40);
}

TEST_F(Lvgl, WhiteTextKeepsItsColourOnTheTransparentScreen)
{
    draw("W", 0, 0, 380, 0xFFFFFFFF);
    lv_timer_handler();
    int inked = 0;
    for (size_t i = 0; i < g_flushed.pixels.size(); i += 4) {
        if (g_flushed.pixels[i + 3] == 0) continue;
        ++inked;
        // A partly covered pixel keeps full white in every colour byte, so nothing is blended
        // toward the transparent screen.
        EXPECT_EQ(g_flushed.pixels[i], 255);
        EXPECT_EQ(g_flushed.pixels[i + 1], 255);
        EXPECT_EQ(g_flushed.pixels[i + 2], 255);
    }
    EXPECT_GT(inked, 100);
}

TEST_F(Lvgl, OnlyAChangedScreenIsFlushedAndNeverBeforeTheLastFlushIsDone)
{
    lv_timer_handler();
    // Nothing has changed since the flush in SetUp, so there is no flush.
    EXPECT_EQ(g_flushed.count, 0);

    g_flushed.report_ready = false;
    draw("a", 0, 0, 100);
    lv_timer_handler();
    EXPECT_EQ(g_flushed.count, 1);
    draw("b", 50, 0, 100);
    // The change is held back while the first flush is still unreported.
    lv_timer_handler();
    EXPECT_EQ(g_flushed.count, 1); // the driver has not finished
    lv_disp_flush_ready(&drv_);
    lv_timer_handler();
    EXPECT_EQ(g_flushed.count, 2);
}

TEST_F(Lvgl, NoFontDrawsNothingAndAMissingFileIsNoFont)
{
    lv_ft_info_t missing{};
    missing.name = "/nonexistent/font.ttf";
    missing.weight = 20;
    EXPECT_FALSE(lv_ft_font_init(&missing));
    EXPECT_EQ(missing.font, nullptr);

    lv_draw_label_dsc_t dsc;
    lv_draw_label_dsc_init(&dsc);
    // dsc.font is left as lv_draw_label_dsc_init set it. Having no font must mean no ink and no
    // flush.
    lv_canvas_draw_text(canvas_, 0, 0, 100, &dsc, "text");
    lv_timer_handler();
    EXPECT_EQ(g_flushed.count, 0);
    for (size_t i = 3; i < canvas_px_.size(); i += 4) ASSERT_EQ(canvas_px_[i], 0);
}

TEST_F(Lvgl, FontsOutliveTheBindingAndARemovedDisplayIsGone)
{
    // Shutting the binding down under a live font leaves it safe to use
    // (it draws nothing) and to destroy.
    lv_freetype_destroy();
    // info_.font is still set here. After lv_freetype_destroy it draws nothing, and TearDown still
    // destroys it afterwards.
    draw("late", 0, 0, 100);
    for (size_t i = 3; i < canvas_px_.size(); i += 4) ASSERT_EQ(canvas_px_[i], 0);

    lv_disp_remove(disp_);
    // disp_ is nulled so TearDown does not remove the display a second time.
    disp_ = nullptr;
    EXPECT_EQ(lv_disp_get_default(), nullptr);
    EXPECT_EQ(lv_scr_act(), nullptr);
    lv_timer_handler();
    EXPECT_EQ(g_flushed.count, 0);
}

} // namespace
