// Pictures on a USB disk, played by the running box as a slide show: a PNG
// or BMP file is shown only when its bytes are the format its name says.
// The pictures are made by ffmpeg, each one colour; the screen is watched
// at its centre through a whole round of the slide show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"

using namespace e2e;

namespace {

constexpr uint32_t kRed = 0xff0000, kMagenta = 0xff00ff, kBlue = 0x0000ff, kGreen = 0x00ff00;

bool near(uint32_t got, uint32_t want)
{
    for (int shift : {16, 8, 0}) {
        int d = static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff);
        if (d < -40 || d > 40) return false;
    }
    return true;
}

// A 64x48 picture of one colour, in the format of `name`'s extension.
std::string flat_picture(const TempDir& dir, const std::string& name, uint32_t rgb)
{
    char colour[16];
    snprintf(colour, sizeof colour, "0x%06x", rgb);
    const std::string out = dir.path(name);
    ProgramRun made = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   std::string("color=c=") + colour + ":s=64x48", "-frames:v", "1", "-y", out});
    EXPECT_EQ(made.status, 0) << made.err;
    return TempDir::read_file(out);
}

// A disk of four pictures shown a second each, in name order: a JPEG named
// .png (with an escape sequence in its name) and a PNG named .bmp are left
// off the screen, each with a line that names it; the real BMP and PNG are
// shown.
TEST(UsbPictures, APictureIsShownOnlyInTheFormatItsNameSays)
{
    std::string why;
    if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir files;
    TestRoot root;
    std::filesystem::create_directories(root.path("/media/usb0"));
    root.write("/media/usb0/zidaduvo.ini", "[zidaduvo]\nplay_mode=3\nimage_show_delay=1\n");
    root.write("/media/usb0/a\x1b[31m.png", flat_picture(files, "red.jpg", kRed));
    root.write("/media/usb0/b.bmp", flat_picture(files, "magenta.png", kMagenta));
    root.write("/media/usb0/c.bmp", flat_picture(files, "blue.bmp", kBlue));
    root.write("/media/usb0/d.png", flat_picture(files, "green.png", kGreen));
    BoxProcess box(root);

    const std::string jpeg_refused = "/media/usb0/a\\x1b[31m.png is not a PNG picture";
    const std::string png_refused = "/media/usb0/b.bmp is not a BMP picture";
    bool red = false, magenta = false, blue = false, green = false;
    auto round_done = [&] {
        VirtualScreen header;
        std::vector<uint32_t> centre;
        if (read_virtual_screen_points(root.path("/tmp/vdrm/screen"), {{960, 540}}, centre, header) == 0) {
            red = red || near(centre[0], kRed);
            magenta = magenta || near(centre[0], kMagenta);
            blue = blue || near(centre[0], kBlue);
            green = green || near(centre[0], kGreen);
        }
        if (red || magenta) return true;
        if (!blue || !green) return false;
        const std::string log = box.output();
        return log.find(jpeg_refused) != std::string::npos && log.find(png_refused) != std::string::npos;
    };
    EXPECT_TRUE(wait_until(round_done, 120s)) << box.output();
    EXPECT_FALSE(red) << "the JPEG named .png was shown";
    EXPECT_FALSE(magenta) << "the PNG named .bmp was shown";
    EXPECT_TRUE(blue);
    EXPECT_TRUE(green);
    EXPECT_EQ(box.output().find('\x1b'), std::string::npos);
}

} // namespace
