// screen_png turns the virtual display's picture into a PNG file; given no
// picture file, it reads the box of $BOX_ROOT, or without it the box
// scripts/run starts (run-root beside the tool's build folder).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Runs the tool with these arguments and BOX_ROOT as given (null: not set),
// in the folder `cwd` when one is given, its output and errors going to
// the files "stdout" and "stderr" there; its exit status.
int run_tool(const std::string& tool, const std::vector<std::string>& args, const char* box_root,
             const std::string& cwd = "")
{
    pid_t pid = fork();
    if (pid == 0) {
        if (box_root)
            setenv("BOX_ROOT", box_root, 1);
        else
            unsetenv("BOX_ROOT");
        if (!cwd.empty() && (chdir(cwd.c_str()) != 0 || !freopen("stdout", "w", stdout) ||
                             !freopen("stderr", "w", stderr)))
            _exit(125);
        std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(126);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
int run_tool(const std::string& tool, const std::string& out, const char* box_root)
{
    return run_tool(tool, std::vector<std::string>{out}, box_root);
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

// Help is asked with --help or -h: a usage line, exit 0. Any other option
// is refused with the usage on stderr, exit 2. Neither writes a file, not
// even one named after the option, while a picture is there to write.
TEST(ScreenPng, AnswersHelpAndRefusesOtherOptions)
{
    TempDir dir;
    publish_picture(dir.path("tmp/vdrm/screen"), 0x00ffffff);
    std::filesystem::create_directories(dir.path("cwd"));
    const std::string cwd = dir.path("cwd");
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
    } cases[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"out.png", "--help"}, 0, true},
        {{"-x"}, 2, false},
        {{"--out", "out.png"}, 2, false},
        {{"out.png", "-"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(run_tool(SCREEN_PNG, c.args, dir.path().c_str(), cwd), c.status);
        const std::string out = TempDir::read_file(dir.path("cwd/stdout"));
        const std::string err = TempDir::read_file(dir.path("cwd/stderr"));
        EXPECT_EQ(out.rfind("usage: ", 0) == 0, c.usage_on_stdout) << out;
        EXPECT_EQ(err.find("usage: ") != std::string::npos, !c.usage_on_stdout) << err;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(cwd)) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"stderr", "stdout"}));
    }

    // The same picture with a file name is written.
    EXPECT_EQ(run_tool(SCREEN_PNG, {"out.png"}, dir.path().c_str(), cwd), 0);
    EXPECT_EQ(decoded_rgb(dir.path("cwd/out.png")).size(), 12u);
}

} // namespace
