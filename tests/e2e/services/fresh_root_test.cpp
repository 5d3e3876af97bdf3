// The README's steps on a root just made by scripts/make-root, nothing
// added: a mouse plugged in with fake_input, and a firmware image uploaded
// through the web page into partition files made as the README says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/firmware_image.h"
#include "common/program.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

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

    // A partition file for each item of the image, then the upload: every
    // item the web upgrade writes lands in its file, and the box restarts.
    const fw_image::ImageLayout layout = fw_image::good_layout();
    ASSERT_TRUE(fw_image::make_partitions(root.path("/dev/block/by-name"), layout));
    auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> command = box.in_network({"curl", "-s", "--max-time", "60"});
        command.insert(command.end(), args.begin(), args.end());
        return run_program(command).out;
    };
    const std::string login = curl({"http://127.0.0.1/do?action=login&username=admin&password=admin"});
    const std::vector<std::string> session = text_match::search(login, "\"sessionId\":\"([0-9A-F]{32})\"");
    ASSERT_FALSE(session.empty()) << login;
    root.write("/root/update.img", fw_image::make_image(layout));
    const std::string reply =
        curl({"-b", "username=admin; sessionid=" + session[1], "-F", "file=@" + root.path("/root/update.img"),
              "http://127.0.0.1/do?section=filesystem_update&action=upload"});
    EXPECT_NE(reply.find("\"err_code\":\t0"), std::string::npos) << reply << box.output();
    ASSERT_TRUE(wait_until([&] { return root.ran("busybox reboot"); }, 60s)) << box.output();

    const std::string dev = "/dev/block/by-name/";
    EXPECT_EQ(root.read(dev + "bootloader"), layout.boot);
    EXPECT_EQ(root.read(dev + "boot"), std::string(3000, 'K'));
    // The GUID partition table at the start of the parameter's file, for
    // the 8 GiB flash: its backup header's sector is the flash's last.
    const std::string table = root.read(dev + "parameter");
    ASSERT_GE(table.size(), 1024u);
    EXPECT_EQ(table.substr(512, 8), "EFI PART");
    uint64_t alternate = 0;
    for (int i = 7; i >= 0; --i) alternate = alternate << 8 | static_cast<uint8_t>(table[512 + 32 + i]);
    EXPECT_EQ(alternate, (8ull << 30) / 512 - 1);
    // The web upgrade leaves the settings and pictures partitions alone.
    for (const char* kept : {"params", "picture"})
        EXPECT_TRUE(fw_image::untouched_partition(root.path(dev + kept))) << kept;
}

} // namespace
