// make_update_image refuses what would make an image the box does not take
// (the box's own acceptance of a made image is the README's example, run
// end to end), and answers --help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/program.h"
#include "common/temp_dir.h"

namespace {

TEST(MakeUpdateImage, RefusesItemsTheBoxWouldNotWriteAndMakesNoImage)
{
    TempDir dir;
    const std::string file = dir.write("item.img", "bytes");
    const std::string image = dir.path("update_rk3566.img");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{image}, 2},                                              // no item
        {{"-o", image, "boot=" + file}, 2},                        // no options
        {{image, "boot"}, 2},                                      // not NAME=FILE
        {{image, "=" + file}, 1},                                  // no name
        {{image, "../boot=" + file}, 1},                           // a path, not a partition
        {{image, "..=" + file}, 1},
        {{image, "bo\tot=" + file}, 1},                            // a control character
        {{image, std::string(32, 'p') + "=" + file}, 1},           // more than 31 bytes
        {{image, "boot=" + file, "boot=" + file}, 1},              // twice
        {{image, "boot=" + dir.path("missing.img")}, 1},           // no such file
        {{image, "boot=" + dir.path()}, 1},                        // a folder
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {MAKE_UPDATE_IMAGE};
        command.insert(command.end(), c.args.begin(), c.args.end());
        ProgramRun run = run_program(command);
        EXPECT_EQ(run.status, c.status) << c.args.back() << run.err;
        EXPECT_NE(run.err, "") << c.args.back();
        EXPECT_FALSE(TempDir::file_exists(image)) << c.args.back();
    }
    // 32 items fill the table; a 33rd does not fit.
    std::vector<std::string> command = {MAKE_UPDATE_IMAGE, image};
    for (int i = 0; i < 33; ++i) command.push_back("p" + std::to_string(i) + "=" + file);
    EXPECT_EQ(run_program(command).status, 1);
    EXPECT_FALSE(TempDir::file_exists(image));
    command.pop_back();
    EXPECT_EQ(run_program(command).status, 0);
    EXPECT_TRUE(TempDir::file_exists(image));
}

TEST(MakeUpdateImage, HelpIsAUsageLine)
{
    for (const char* option : {"--help", "-h"}) {
        ProgramRun run = run_program({MAKE_UPDATE_IMAGE, option});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out.rfind("usage: make_update_image OUTPUT NAME=FILE", 0), 0u) << run.out;
    }
}

} // namespace
