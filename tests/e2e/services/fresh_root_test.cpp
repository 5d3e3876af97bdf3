// The README's steps on a root just made by scripts/make-root, nothing
// added: a mouse plugged in with fake_input, a firmware image made and
// uploaded through the web API with its progress read meanwhile, and a USB
// disk played and pulled out, each as the README's own examples do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
#include "home_picture.h"
#include "screen_psnr.h"

using namespace e2e;

namespace {

// The examples of the README's section whose heading begins with `heading`:
// each run of lines indented by four blanks, as one shell script.
std::vector<std::string> readme_examples(const std::string& heading)
{
    std::istringstream readme(TempDir::read_file(source_dir() + "/README.md"));
    std::vector<std::string> scripts;
    bool inside = false, in_example = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) {
            inside = line.rfind("## " + heading, 0) == 0;
            in_example = false;
        } else if (inside && line.rfind("    ", 0) == 0) {
            if (!in_example) scripts.emplace_back();
            scripts.back() += line.substr(4) + "\n";
            in_example = true;
        } else if (!line.empty()) {
            in_example = false;
        }
    }
    return scripts;
}

// All of them as one script.
std::string readme_example(const std::string& heading)
{
    std::string script;
    for (const std::string& example : readme_examples(heading)) script += example;
    return script;
}

// The top-level JSON objects of the box's answers printed one after the
// other, in order (the box writes no brace inside a text here).
std::vector<std::string> json_objects(const std::string& out)
{
    std::vector<std::string> objects;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '{' && depth++ == 0) start = i;
        if (out[i] == '}' && depth > 0 && --depth == 0) objects.push_back(out.substr(start, i + 1 - start));
    }
    return objects;
}

// A working folder where run-root is the test's root and build-run holds
// the tools the README calls.
struct ReadmeFolder {
    TempDir work;
    ReadmeFolder(const TestRoot& root, std::initializer_list<std::pair<const char*, const char*>> tools)
    {
        EXPECT_EQ(symlink(root.dir().c_str(), work.path("run-root").c_str()), 0);
        std::filesystem::create_directories(work.path("build-run"));
        for (const auto& [name, file] : tools)
            EXPECT_EQ(symlink(file, work.path(std::string("build-run/") + name).c_str()), 0) << name;
    }
    std::vector<std::string> shell(const std::string& script) const
    {
        return {"sh", "-ec", "cd \"$0\"\n" + script, work.path()};
    }
};

TEST(FreshRoot, TheReadmesStepsWorkOnARootJustMade)
{
    if (!installed("curl") || !installed("nsenter")) GTEST_SKIP() << "needs curl and nsenter";
    TestRoot root;
    // The folders the README's steps write into are there.
    for (const char* folder : {"/dev/input", "/dev/snd", "/dev/block/by-name"})
        EXPECT_TRUE(std::filesystem::is_directory(root.path(folder))) << folder;
    BoxProcess box(root);
    ASSERT_TRUE(wait_startup_over(root, 120s)) << box.output();

    // fake_input -r ROOT mouse: plugged in, and opened by the box.
    ProgramRun mouse = run_program({"sh", "-c", "printf 'wait-open\\nstatus\\n' | \"$0\" -r \"$1\" mouse", FAKE_INPUT,
                                    root.dir()});
    EXPECT_EQ(mouse.status, 0) << mouse.err;
    EXPECT_NE(mouse.out.find("open 1 "), std::string::npos) << mouse.out << mouse.err << box.output();

    // The firmware section's example, run in the box's network: the
    // partition files, the parameter text, the items and the image, then
    // the login, the upload and the progress reads with curl.
    ReadmeFolder folder(root, {{"make_update_image", MAKE_UPDATE_IMAGE}});
    const TempDir& work = folder.work;
    const std::string example = readme_example("Update the firmware");
    ASSERT_NE(example.find("make_update_image"), std::string::npos) << example;
    ASSERT_NE(example.find("action=upload"), std::string::npos) << example;
    ProgramRun made = run_program(box.in_network(folder.shell(example)));
    ASSERT_EQ(made.status, 0) << example << made.out << made.err << box.output();

    // The upload is answered once the update is done, and the progress
    // was read while the items were written, rising; read again, it is
    // whole. Every item lands in its file, and the box restarts.
    std::vector<int> progress;
    std::vector<std::string> answers;
    for (const std::string& answer : json_objects(made.out)) {
        const size_t at = answer.find("\"update_progress\":\t");
        if (at == std::string::npos)
            answers.push_back(answer);
        else
            progress.push_back(std::stoi(answer.substr(at + 19)));
    }
    ASSERT_EQ(answers.size(), 1u) << made.out << box.output();
    EXPECT_NE(answers[0].find("\"err_code\":\t0"), std::string::npos) << made.out << box.output();
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << made.out;
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](int p) { return p > 0 && p < 100; }))
        << "no progress read while the items were written\n" << made.out;
    ProgramRun read = run_program(box.in_network(
        {"sh", "-ec",
         "sid=$(curl -s 'http://127.0.0.1/do?action=login&username=admin&password=admin' | "
         "sed -n 's/.*\"sessionId\":\"\\([^\"]*\\)\".*/\\1/p')\n"
         "curl -s -b \"username=admin; sessionid=$sid\" "
         "'http://127.0.0.1/do?section=filesystem_progress&action=read'"}));
    EXPECT_NE(read.out.find("\"update_progress\":\t100"), std::string::npos) << read.out << read.err;
    ASSERT_TRUE(wait_until([&] { return root.ran("busybox reboot"); }, 60s)) << made.out << box.output();

    const std::string dev = "/dev/block/by-name/";
    for (const char* item : {"uboot", "boot", "rootfs"}) {
        const std::string bytes = work.read(std::string(item) + ".img");
        EXPECT_EQ(bytes.size(), 1u << 20) << item;
        EXPECT_TRUE(root.read(dev + item) == bytes) << item;
    }
    // The GUID partition table at the start of the parameter's file, for
    // the 8 GiB flash: its backup header's sector is the flash's last, and
    // the first entry is uboot's, from sector 0x4000 to 0x5fff.
    const std::string table = root.read(dev + "parameter");
    ASSERT_GE(table.size(), 1024u + 128);
    EXPECT_EQ(table.substr(512, 8), "EFI PART");
    auto le64 = [&](size_t at) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(table[at + i]);
        return value;
    };
    EXPECT_EQ(le64(512 + 32), (8ull << 30) / 512 - 1);
    EXPECT_EQ(le64(1024 + 32), 0x4000u);
    EXPECT_EQ(le64(1024 + 40), 0x5fffu);
}

// The USB disk section's examples: a disk made as it says is played, its
// pictures on the screen and its videos by the external player, and goes
// with the remove event it gives, which the box takes.
TEST(FreshRootUsbDisk, TheReadmesDiskIsPlayedAndPulledOut)
{
    if (!installed("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_startup_over(root, 120s)) << box.output();
    ReadmeFolder folder(root, {{"send_uevent", SEND_UEVENT}});
    const std::vector<std::string> examples = readme_examples("Play from a USB disk");
    ASSERT_EQ(examples.size(), 2u) << "a disk plugged in, then pulled out";

    ProgramRun plugged = run_program(folder.shell(examples[0]));
    ASSERT_EQ(plugged.status, 0) << examples[0] << plugged.err;
    std::vector<std::string> pictures, videos;
    for (const auto& entry : std::filesystem::directory_iterator(root.path("/media/usb0"))) {
        const std::string ext = entry.path().extension();
        if (ext == ".jpg") pictures.push_back(entry.path());
        if (ext == ".mp4") videos.push_back(entry.path());
    }
    ASSERT_FALSE(pictures.empty()) << "the disk shows no picture";
    ASSERT_FALSE(videos.empty()) << "the disk plays no video";

    // Not before the box's first thirty seconds, and each in turn.
    for (const std::string& video : videos)
        EXPECT_TRUE(wait_until([&] { return root.ran("ruzirezo " + video + " 1920 1080 0"); }, 120s))
            << video << "\n" << box.output();
    for (const std::string& picture : pictures) {
        ProgramRun decoded = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", picture,
                                          "-vf", "scale=1920:1080", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        ASSERT_EQ(decoded.out.size(), 1920u * 1080 * 3) << decoded.err;
        double psnr_last = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                VirtualScreen screen;
                return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 &&
                       (psnr_last = psnr(screen, decoded.out)) >= 30;
            },
            120s))
            << picture << ": PSNR " << psnr_last << " dB\n" << box.output();
    }

    const size_t log_from = box.output_size();
    ProgramRun pulled = run_program(folder.shell(examples[1]));
    ASSERT_EQ(pulled.status, 0) << examples[1] << pulled.err;
    EXPECT_FALSE(root.exists("/media/usb0"));
    EXPECT_TRUE(wait_until([&] { return box.output().find(" usb 1 remove", log_from) != std::string::npos; }, 30s))
        << "the remove event was not taken\n" << box.output().substr(log_from);
    EXPECT_TRUE(wait_until(
        [&] {
            VirtualScreen screen;
            return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && home_picture_shown(screen);
        },
        60s))
        << box.output().substr(log_from);
}

} // namespace
