// Picture screens on the virtual output: each picture kind fills the screen
// like its source, the home picture is kept decoded, bad files change
// nothing, colours are right for every format, the cursor comes from its image.
#include <optional>
#include <thread>

#include "common/log_capture.h"
#include "common/source_dir.h"
#include "display_fixture.h"
#include "test_pictures.h"

using namespace test_pictures;

namespace {

// A 128x128 pointer image: left half `rgb`, right half transparent (a
// palette with a transparent entry).
void write_half_pointer(const std::string& path, uint32_t rgb)
{
    write_palette_png(path, 128, 128, kWhite, 0, rgb, [](int x, int) { return x < 64 ? 1 : 0; });
}

class Pictures : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        // The factory pictures the box ships with.
        std::string rootfs = source_dir() + "/rootfs";
        std::filesystem::copy(rootfs + "/picture", root_ + "/picture", std::filesystem::copy_options::recursive);
        std::filesystem::copy(rootfs + "/root", root_ + "/root", std::filesystem::copy_options::recursive);
    }
    void TearDown() override
    {
        log_.reset();
        DisplayFixture::TearDown();
    }
    void capture_log() { log_.emplace(); }
    std::string log() const { return log_ ? log_->str() : ""; }
    std::string picture(const char* name) const { return root_ + "/picture/" + name; }

    // The source scaled to w x h by ffmpeg, as 0xRRGGBB pixels.
    std::vector<uint32_t> scaled_source(const std::string& path, int w, int h)
    {
        std::string raw = files_.path("scaled.rgb");
        std::string size = "scale=" + std::to_string(w) + ":" + std::to_string(h);
        ProgramRun run = run_program({"ffmpeg", "-loglevel", "error", "-y", "-i", path, "-vf", size, "-sws_flags",
                                      "bilinear", "-f", "rawvideo", "-pix_fmt", "rgb24", raw});
        EXPECT_EQ(run.status, 0) << run.err;
        std::string bytes = TempDir::read_file(raw);
        std::vector<uint32_t> px(size_t(w) * h);
        if (bytes.size() != px.size() * 3) return {};
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = uint32_t(uint8_t(bytes[i * 3])) << 16 | uint32_t(uint8_t(bytes[i * 3 + 1])) << 8 |
                    uint8_t(bytes[i * 3 + 2]);
        return px;
    }

    // The screen matches the source stretched over it: every 7th pixel, on
    // average within 3 a channel, and almost all within 40 (text edges).
    void expect_screen_shows(const std::string& source, const std::string& what)
    {
        VirtualScreen s = screen();
        std::vector<uint32_t> want = scaled_source(source, int(s.width), int(s.height));
        ASSERT_EQ(want.size(), size_t(s.width) * s.height) << what;
        double total = 0;
        size_t samples = 0, far = 0;
        for (uint32_t y = 0; y < s.height; y += 7)
            for (uint32_t x = 0; x < s.width; x += 7) {
                uint32_t got = s.rgb(x, y), expected = want[size_t(y) * s.width + x];
                int d = colour_distance(got, expected);
                total += d;
                far += d > 40;
                ++samples;
            }
        EXPECT_LT(total / samples, 3.0) << what;
        EXPECT_LT(far, samples / 200) << what;
    }

    TempDir files_;
    std::optional<LogCapture> log_;
};

TEST_F(Pictures, EachPictureKindFillsTheScreenLikeItsSourceAt1080pAnd720p)
{
    struct Kind {
        ENUM_PICTURE_TYPE type;
        const char* file;
    } kinds[] = {{PIC_LOGO, "logo.jpg"}, {PIC_HOME, "home.jpg"}, {PIC_UPGRADING, "loading.jpg"},
                 {PIC_UPGRADED, "update.jpg"}};
    for (const char* modes : {"1920x1080 60 preferred\n", "1280x720 60 preferred\n"}) {
        monitor("connected", modes);
        Display& d = make_display();
        for (const Kind& k : kinds) {
            ASSERT_EQ(d.update_picture(k.type), 0) << k.file;
            EXPECT_EQ(d.get_pic_type(), k.type);
            expect_screen_shows(picture(k.file), std::string(k.file) + " at " + modes);
        }
        ASSERT_EQ(d.update_picture(PIC_BLACK), 0);
        VirtualScreen s = screen();
        EXPECT_EQ(s.rgb(0, 0), 0u);
        EXPECT_EQ(s.rgb(s.width - 1, s.height - 1), 0u);
    }
    // The firmware updater may name its own picture.
    std::string own = make_flat(files_, "own-update.jpg", kGreen);
    std::filesystem::copy_file(own, root_ + "/tmp/update.jpg");
    display_hooks().update_picture_path = [] { return std::string("/tmp/update.jpg"); };
    ASSERT_EQ(display_->update_picture(PIC_UPGRADED), 0);
    EXPECT_TRUE(near_rgb(screen().rgb(640, 360), kGreen));
}

TEST_F(Pictures, AQuadrantPictureIsStretchedUprightOverA4kScreen)
{
    make_picture(files_, "quadrants.jpg", 400, 300, [](int x, int y) { return quadrant_colour(x, y, 400, 300); });
    std::filesystem::copy_file(files_.path("quadrants.jpg"), picture("logo.jpg"),
                               std::filesystem::copy_options::overwrite_existing);
    monitor("connected", "3840x2160 30 preferred\n");
    Display& d = make_display();
    ASSERT_EQ(d.update_picture(PIC_LOGO), 0);
    VirtualScreen s = screen();
    ASSERT_EQ(s.width, 3840u);
    EXPECT_TRUE(near_rgb(s.rgb(10, 10), kRed));
    EXPECT_TRUE(near_rgb(s.rgb(3829, 10), kGreen));
    EXPECT_TRUE(near_rgb(s.rgb(10, 2149), kBlue));
    EXPECT_TRUE(near_rgb(s.rgb(3829, 2149), kWhite));
}

TEST_F(Pictures, HomePictureIsDecodedOnceUntilTheWebSideReplacesIt)
{
    Display& d = make_display();
    ASSERT_EQ(d.update_picture(PIC_HOME), 0);
    expect_screen_shows(picture("home.jpg"), "home");

    // Removed under it: still drawn, from the decoded copy.
    std::filesystem::remove(picture("home.jpg"));
    ASSERT_EQ(d.update_picture(PIC_LOGO), 0);
    ASSERT_EQ(d.update_picture(PIC_HOME), 0);
    expect_screen_shows(source_dir() + "/rootfs/picture/home.jpg", "home from memory");

    // A new standby picture, installed as the web side does: checked, copied
    // over the old one, the decoded copy dropped.
    std::string upload = make_flat(files_, "upload.jpg", kRed, 320, 180);
    ASSERT_EQ(is_jpeg_supported(upload.c_str()), 0);
    std::filesystem::copy_file(upload, picture("home.jpg"));
    d.invalidate_jpg_cache();
    ASSERT_EQ(d.update_picture(PIC_HOME), 0);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), kRed));
}

TEST_F(Pictures, AHomePictureThatFailsIsNotKept)
{
    std::filesystem::resize_file(picture("home.jpg"), 100);
    Display& d = make_display();
    EXPECT_EQ(d.update_picture(PIC_HOME), -1);
    std::filesystem::copy_file(make_flat(files_, "fixed.jpg", kBlue), picture("home.jpg"),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(d.update_picture(PIC_HOME), 0);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), kBlue));
}

// Bad files: refused, the picture on the screen stays as it was.
TEST_F(Pictures, BadFilesKeepThePreviousPicture)
{
    Display& d = make_display();
    ASSERT_EQ(d.update_picture(PIC_LOGO), 0);
    VirtualScreen before = screen();
    capture_log();

    std::string jpg = make_flat(files_, "good.jpg", kRed), png = make_flat(files_, "good.png", kRed),
                webp = make_flat(files_, "good.webp", kRed), bmp = make_flat(files_, "good.bmp", kRed);
    struct Bad {
        std::string name;
        std::string path;
    };
    std::vector<Bad> bad_jpegs = {
        {"40000x40000 header", claim_size(jpg, files_.path("huge.jpg"), 40000, 40000)},
        {"truncated", truncated(jpg, files_.path("half.jpg"))},
        {"not an image", files_.write("text.jpg", "no picture here\n")},
        {"zero bytes", files_.write("empty.jpg", "")},
    };
    for (const Bad& b : bad_jpegs) {
        SCOPED_TRACE(b.name);
        std::filesystem::copy_file(b.path, picture("logo.jpg"), std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(d.update_picture(PIC_LOGO), -1);
        d.show_jpg_file(b.path.c_str());
        EXPECT_EQ(screen().pixels, before.pixels);
    }
    std::vector<Bad> bad_others = {
        {"png 40000x40000 header", claim_size(png, files_.path("huge.png"), 40000, 40000)},
        {"png truncated", truncated(png, files_.path("half.png"))},
        {"webp 16000x16000 header", claim_size(webp, files_.path("huge.webp"), 16000, 16000)},
        {"webp truncated", truncated(webp, files_.path("half.webp"))},
        {"bmp 40000x40000 header", claim_size(bmp, files_.path("huge.bmp"), 40000, 40000)},
        {"bmp truncated", truncated(bmp, files_.path("half.bmp"))},
        {"not an image", files_.write("text.png", "no picture here\n")},
        {"zero bytes", files_.write("empty.png", "")},
    };
    for (const Bad& b : bad_others) {
        SCOPED_TRACE(b.name);
        d.show_png_file(b.path.c_str());
        d.show_png_file_spot(b.path.c_str());
        d.show_bmp_file(b.path.c_str());
        EXPECT_EQ(screen().pixels, before.pixels);
    }
    EXPECT_NE(log().find("40000x40000, limit 8192"), std::string::npos);
    EXPECT_NE(log().find("PIC_LOGO failed..."), std::string::npos);

    EXPECT_EQ(d.update_picture(static_cast<ENUM_PICTURE_TYPE>(6)), -1);
    EXPECT_NE(log().find("unknow pic type 6"), std::string::npos);
}

TEST_F(Pictures, RedIsRedOnTheScreenWhateverTheFormat)
{
    Display& d = make_display();
    struct Case {
        const char* file;
        void (Display::*show)(const char*);
    } cases[] = {{"red.jpg", &Display::show_jpg_file},
                 {"red.png", &Display::show_png_file},
                 {"red.png", &Display::show_png_file_spot},
                 {"red.bmp", &Display::show_bmp_file}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(d.update_picture(PIC_BLACK), 0);
        d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
        EXPECT_FALSE(d.picture_is_on());
        std::string path = make_flat(files_, c.file, kRed);
        (d.*c.show)(path.c_str());
        EXPECT_TRUE(d.picture_is_on()); // the picture plane was raised
        VirtualScreen s = screen();
        EXPECT_TRUE(near_rgb(s.rgb(960, 540), kRed)) << std::hex << s.rgb(960, 540);
        EXPECT_TRUE(near_rgb(s.rgb(0, 0), kRed));
    }
}

TEST_F(Pictures, CursorIsDrawnFromItsImageWithItsTransparency)
{
    write_half_pointer(root_ + "/root/cursor/cursor-128.png", kRed);
    write_half_pointer(root_ + "/root/cursor/circle-128.png", kBlue);
    Display& d = make_display();
    ASSERT_EQ(d.update_picture(PIC_BLACK), 0);
    ASSERT_EQ(d.drm_show_cursor(EDISPLAY_PIC_ON), 0);
    d.cursor_move(0, 0); // the device learns the position at the first move
    // A 32-pixel pointer at the centre: its left half red, the rest shows
    // the black picture under it.
    VirtualScreen s = screen();
    EXPECT_TRUE(near_rgb(s.rgb(960 + 4, 540 + 16), kRed));
    EXPECT_TRUE(near_rgb(s.rgb(960 + 12, 540 + 30), kRed));
    EXPECT_EQ(s.rgb(960 + 20, 540 + 16), 0u);
    EXPECT_EQ(s.rgb(960 + 30, 540 + 2), 0u);

    // The turned layouts take the round pointer.
    setting("multiscreen", "screen_mode", "6");
    display_.reset();
    Display& turned = make_display();
    turned.update_picture(PIC_BLACK);
    ASSERT_EQ(turned.drm_show_cursor(EDISPLAY_PIC_ON), 0);
    turned.cursor_move(0, 0);
    EXPECT_TRUE(near_rgb(screen().rgb(960 + 4, 540 + 16), kBlue));
}

TEST_F(Pictures, PictureOffBlanksTheVideoBuffersDownToTheLastLine)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP); // as a source starts
    ctx_->media_num = 1;
    TestPicture red(1920, 1080);
    red.paint(kRed);
    auto s0 = source(0);
    for (int i = 0; i < 4; ++i) { // every buffer of the flip has shown red
        ASSERT_EQ(display_frame_push(red.frame(0), s0), 0);
        ASSERT_TRUE(wait_idle({s0.get()}));
    }
    ASSERT_TRUE(near_rgb(screen().rgb(960, 1079), kRed));
    // The source is gone: the picture is raised; the next source lowers it.
    ASSERT_EQ(d.drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_KEEP), 0);
    ASSERT_TRUE(d.picture_is_on());
    ASSERT_EQ(d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP), 0);
    ASSERT_FALSE(d.picture_is_on());
    VirtualScreen s = screen();
    for (uint32_t y : {0u, 540u, 1063u, 1072u, 1079u})
        for (uint32_t x : {0u, 960u, 1919u}) EXPECT_TRUE(near_rgb(s.rgb(x, y), 0, 6)) << x << "," << y;
}

// The web thread drops the decoded home picture while other threads draw it.
TEST_F(Pictures, HomeCacheDroppedWhileDrawnIsSafe)
{
    Display& d = make_display();
    std::atomic<bool> stop{false};
    std::thread web([&] {
        while (!stop) d.invalidate_jpg_cache();
    });
    for (int i = 0; i < 60; ++i) ASSERT_EQ(d.update_picture(PIC_HOME), 0);
    stop = true;
    web.join();
    ASSERT_EQ(d.update_picture(PIC_HOME), 0);
    expect_screen_shows(picture("home.jpg"), "home after the race");
}

} // namespace

// An on-screen-display region blended over the picture plane where asked:
// opaque pixels replace the picture, half-transparent ones mix with it.
TEST_F(Pictures, OsdRegionIsBlendedOverThePicture)
{
    Display& d = make_display();
    ASSERT_EQ(d.update_picture(PIC_BLACK), 0);
    ASSERT_EQ(d.drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_KEEP), 0);
    // 64 x 32: the left half opaque red, the right half white at alpha 128
    // (bytes B, G, R, A).
    std::vector<uint8_t> osd(64 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* p = &osd[(size_t(y) * 64 + x) * 4];
            if (x < 32) {
                p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
            } else {
                p[0] = p[1] = p[2] = 255, p[3] = 128;
            }
        }
    capture_log();
    ASSERT_EQ(d.drm_show_osd(100, 200, 64, 32, osd.data()), 0);
    EXPECT_NE(log().find(" rga blit ok "), std::string::npos) << log();
    VirtualScreen s = screen();
    EXPECT_EQ(s.rgb(100, 200), 0xff0000u);
    EXPECT_EQ(s.rgb(131, 231), 0xff0000u);
    // White at 128/255 over black: 255 x 128 / 255 = 128.
    EXPECT_TRUE(near_rgb(s.rgb(132, 200), 0x808080, 1)) << std::hex << s.rgb(132, 200);
    EXPECT_TRUE(near_rgb(s.rgb(163, 231), 0x808080, 1)) << std::hex << s.rgb(163, 231);
    for (auto [x, y] : {std::pair{99, 200}, {164, 200}, {100, 199}, {100, 232}}) EXPECT_EQ(s.rgb(x, y), 0u) << x << "," << y;

    // A region that is not wholly on the plane's buffer is not drawn.
    EXPECT_EQ(d.drm_show_osd(1900, 1070, 64, 32, osd.data()), -1);
    EXPECT_NE(log().find(" rga blit fail "), std::string::npos) << log();
    EXPECT_EQ(screen().rgb(1919, 1079), 0u);
    EXPECT_EQ(d.drm_show_osd(-1, 0, 64, 32, osd.data()), -1);
    EXPECT_EQ(d.drm_show_osd(0, 0, 64, 32, nullptr), -1);
    Display none;
    EXPECT_EQ(none.drm_show_osd(0, 0, 64, 32, osd.data()), -1);
}
