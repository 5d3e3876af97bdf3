// The README's steps on a root just made by scripts/make-root, nothing
// added: a mouse plugged in with fake_input, and a firmware image made and
// uploaded through the web page as the README's own example does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"

using namespace e2e;

namespace {

// The example lines (indented by four blanks) of the README's section whose
// heading begins with `heading`, as one shell script.
std::string readme_example(const std::string& heading)
{
    std::istringstream readme(TempDir::read_file(source_dir() + "/README.md"));
    std::string script;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0)
            inside = line.rfind("## " + heading, 0) == 0;
        else if (inside && line.rfind("    ", 0) == 0)
            script += line.substr(4) + "\n";
    }
    return script;
}

TEST(FreshRoot, TheReadmesStepsWorkOnARootJustMade)
{
    if (!installed("curl") || !installed("nsenter")) GTEST_SKIP() << "needs curl and nsenter";
    TestRoot root;
    // The folders the README's steps write into are there.
    for (const char* folder : {"/dev/input", "/dev/snd", "/dev/block/by-name"})
        EXPECT_TRUE(std::filesystem::is_directory(root.path(folder))) << folder;
    BoxProcess box(root);
    ASSERT_TRUE(wait_startup_over(root)) << box.output();

    // fake_input -r ROOT mouse: plugged in, and opened by the box.
    ProgramRun mouse = run_program({"sh", "-c", "printf 'wait-open\\nstatus\\n' | \"$0\" -r \"$1\" mouse", FAKE_INPUT,
                                    root.dir()});
    EXPECT_EQ(mouse.status, 0) << mouse.err;
    EXPECT_NE(mouse.out.find("open 1 "), std::string::npos) << mouse.out << mouse.err << box.output();

    // The firmware section's example, run where run-root is this root and
    // build-run holds the image maker, in the box's network: the partition
    // files, the parameter text, the items and the image, then the login,
    // the upload and the progress read with curl.
    TempDir work;
    ASSERT_EQ(symlink(root.dir().c_str(), work.path("run-root").c_str()), 0);
    std::filesystem::create_directories(work.path("build-run"));
    ASSERT_EQ(symlink(MAKE_UPDATE_IMAGE, work.path("build-run/make_update_image").c_str()), 0);
    const std::string example = readme_example("Update the firmware");
    ASSERT_NE(example.find("make_update_image"), std::string::npos) << example;
    ASSERT_NE(example.find("action=upload"), std::string::npos) << example;
    ProgramRun made = run_program(box.in_network({"sh", "-ec", "cd \"$0\"\n" + example, work.path()}));
    ASSERT_EQ(made.status, 0) << example << made.err;

    // The upload is answered as done, then the progress read as whole;
    // every item lands in its file, and the box restarts.
    const size_t progress = made.out.find("\"update_progress\"");
    ASSERT_NE(progress, std::string::npos) << made.out << box.output();
    EXPECT_NE(made.out.substr(0, progress).find("\"err_code\":\t0"), std::string::npos) << made.out << box.output();
    EXPECT_NE(made.out.find("\"update_progress\":\t100", progress), std::string::npos) << made.out;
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

} // namespace
