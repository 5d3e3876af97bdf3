// screen_png turns the virtual display's picture into a PNG file; given no
// picture file, it reads the box of $BOX_ROOT, or without it the box
// scripts/run starts (run-root beside the tool's build folder).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "drm/virtual_screen.h"

namespace {

// A 2x2 picture in XRGB8888, one colour a pixel.
void publish_picture(const std::string& file, uint32_t top_left)
{
    const uint32_t pixels[4] = {top_left, 0x00ff0000, 0x0000ff00, 0x000000ff};
    VirtualScreenFile screen;
    ASSERT_EQ(screen.open(file), 0);
    screen.publish(reinterpret_cast<const uint8_t*>(pixels), 2, 2, 8);
}

// The PNG's pixels as ffmpeg decodes them, RGB24.
std::vector<uint8_t> decoded_rgb(const std::string& png)
{
    std::string command = "ffmpeg -v error -i '" + png + "' -f rawvideo -pix_fmt rgb24 -";
    std::vector<uint8_t> bytes;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return bytes;
    int c;
    while ((c = fgetc(pipe)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    pclose(pipe);
    return bytes;
}

// Runs `tool out` with BOX_ROOT as given (null: not set); its exit status.
int run_tool(const std::string& tool, const std::string& out, const char* box_root)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (box_root)
            setenv("BOX_ROOT", box_root, 1);
        else
            unsetenv("BOX_ROOT");
        execl(tool.c_str(), tool.c_str(), out.c_str(), static_cast<char*>(nullptr));
        _exit(126);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScreenPng, ReadsTheRunRootBesideItsBuildFolderOrTheRootOfBoxRoot)
{
    // A copy of the tool laid out as scripts/run leaves it, and a second root.
    TempDir dir;
    std::filesystem::create_directories(dir.path("build"));
    const std::string tool = dir.path("build/screen_png");
    std::filesystem::copy_file(SCREEN_PNG, tool);
    publish_picture(dir.path("run-root/tmp/vdrm/screen"), 0x00ffffff);
    publish_picture(dir.path("other/tmp/vdrm/screen"), 0x00808080);

    const std::vector<uint8_t> rest = {0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff};
    const std::string other = dir.path("other");
    struct Case {
        const char* what;
        const char* box_root;
        std::vector<uint8_t> top_left;
    } cases[] = {
        {"no BOX_ROOT: the run root", nullptr, {0xff, 0xff, 0xff}},
        {"BOX_ROOT set: its root", other.c_str(), {0x80, 0x80, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string png = dir.path("out.png");
        unlink(png.c_str());
        ASSERT_EQ(run_tool(tool, png, c.box_root), 0);
        std::vector<uint8_t> expected = c.top_left;
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(decoded_rgb(png), expected);
    }

    // No picture there: a message, not an empty file.
    std::filesystem::remove_all(dir.path("run-root"));
    EXPECT_EQ(run_tool(tool, dir.path("none.png"), nullptr), 1);
    EXPECT_FALSE(TempDir::file_exists(dir.path("none.png")));
}

} // namespace
