/*
 * Tests for the LED class and the GPIO functions, run against sysfs-like files in a temporary root
 * that BOX_ROOT points at for the whole of each test. The LED fixture creates both brightness
 * files in SetUp, so each test removes or replaces one before building a Led to get the case it
 * needs. Levels written to plain files are checked by reading the file after a led_check_state
 * call, which is where a set state reaches the file. Blinks write more than one level, so they are
 * caught through a FIFO, which keeps every write in order.
 */
#include "led/led.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/temp_dir.h"

namespace {

// Paths relative to the temporary root; the same relative paths are used both to create and to
// read the files.
constexpr const char* kRed = "sys/class/leds/red_led/brightness";
constexpr const char* kBlue = "sys/class/leds/blue_led/brightness";

// Counts the process's open descriptors, skipping "." and "..". The directory's own descriptor is
// counted each time, so counts taken before and after can be compared.
int open_fd_count()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

class LedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write(kRed, "");
        root_.write(kBlue, "");
    }
    // Makes an LED's file a FIFO, so every level written can be read back in order.
    void record(const char* file)
    {
        // mkfifo fails on an existing path, and SetUp has already written this file.
        unlink(root_.path(file).c_str());
        ASSERT_EQ(mkfifo(root_.path(file).c_str(), 0600), 0);
        // Without O_NONBLOCK, opening only the read end of a FIFO would block until a writer came.
        // The read end is held open so the LED's later writes find a reader.
        reader_ = open(root_.path(file).c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    std::string recorded()
    {
        char buf[64];
        // Non-blocking, so with nothing written it returns at once and yields "". Levels written
        // one after another arrive joined, e.g. "1" then "0" read as "10".
        ssize_t got = read(reader_, buf, sizeof(buf));
        return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
    }
    void TearDown() override
    {
        if (reader_ >= 0) close(reader_);
    }

    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    int reader_ = -1;
};

TEST_F(LedTest, InitLetsBlueBlinkAndRedStayOff)
{
    record(kBlue);
    Led led;
    ASSERT_EQ(led.init(), 0);
    led.led_check_state(LED_RED);
    EXPECT_EQ(root_.read(kRed), "0");
    auto started = std::chrono::steady_clock::now();
    led.led_check_state(LED_BLUE);
    // A blink holds the LED on for at least half a second inside the check call before turning it
    // off.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(recorded(), "10");
}

TEST_F(LedTest, SteadyStatesAreWrittenAtTheNextCheck)
{
    Led led;
    ASSERT_EQ(led.init(), 0);
    struct Case {
        LED_STATE red, blue;
        const char* red_file;
        const char* blue_file;
    } cases[] = {{LED_ON, LED_OFF, "1", "0"}, {LED_OFF, LED_ON, "0", "1"}, {LED_ON, LED_ON, "1", "1"}};
    for (const Case& c : cases) {
        led.led_set_state(LED_RED, c.red);
        led.led_set_state(LED_BLUE, c.blue);
        led.led_check_state(LED_RED);
        led.led_check_state(LED_BLUE);
        EXPECT_EQ(root_.read(kRed), c.red_file);
        EXPECT_EQ(root_.read(kBlue), c.blue_file);
    }
}

// A blink set and then replaced by ON before any check shows only the last state: a single "1",
// with no off level.
TEST_F(LedTest, BlinkReplacedWithinOneCycleNeverBlinks)
{
    record(kRed);
    Led led;
    ASSERT_EQ(led.init(), 0);
    led.led_set_state(LED_RED, LED_BLINK);
    led.led_set_state(LED_RED, LED_ON);
    led.led_check_state(LED_RED);
    EXPECT_EQ(recorded(), "1");
}

TEST_F(LedTest, UnknownTypeDrivesBlueButSetsNothing)
{
    Led led;
    ASSERT_EQ(led.init(), 0);
    led.led_set_state(LED_RED, LED_ON);
    led.led_set_state(LED_BLUE, LED_ON);
    // Type 3 is neither LED, so setting its state leaves both stored states as they were.
    led.led_set_state(static_cast<LED_TYPE>(3), LED_OFF);
    led.led_check_state(LED_RED);
    led.led_check_state(LED_BLUE);
    EXPECT_EQ(root_.read(kRed), "1");
    EXPECT_EQ(root_.read(kBlue), "1");

    // led_ctrl with the same type writes the blue file and returns 1, while red stays at "1".
    EXPECT_EQ(led.led_ctrl(static_cast<LED_TYPE>(3), LED_OFF), 1);
    EXPECT_EQ(root_.read(kBlue), "0");
    EXPECT_EQ(root_.read(kRed), "1");
}

TEST_F(LedTest, MissingRedFileFailsAndKeepsNothingOpen)
{
    unlink(root_.path(kRed).c_str());
    // Taken before the Led exists, so a descriptor left open by the failed init would show up as a
    // difference.
    int before = open_fd_count();
    {
        Led led;
        EXPECT_EQ(led.init(), -1);
        EXPECT_EQ(open_fd_count(), before);
        // The LED thread still runs its cycle; its writes fail without effect.
        EXPECT_LT(led.led_ctrl(LED_BLUE, LED_ON), 0);
    }
    // After the Led is destroyed, the blue file is still empty: the failed led_ctrl wrote nothing.
    EXPECT_EQ(root_.read(kBlue), "");
}

TEST_F(LedTest, MissingBlueFileFails)
{
    unlink(root_.path(kBlue).c_str());
    Led led;
    EXPECT_EQ(led.init(), -1);
}

TEST_F(LedTest, OtherBoardInputsReadNothing)
{
    Led led;
    EXPECT_EQ(led.ReadStateGPIO1_7(), 0);
    EXPECT_EQ(led.ReadStateGPIO0_4(), 0);
    char buf[4];
    // A zero-length buffer returns 1 and a four-byte one returns 0.
    EXPECT_EQ(led.ReadMachineState(buf, 0), 1);
    EXPECT_EQ(led.ReadMachineState(buf, 4), 0);
}

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("sys/class/gpio/export", "");
        root_.write("sys/class/gpio/unexport", "");
        root_.write("sys/class/gpio/gpio30/direction", "");
        root_.write("sys/class/gpio/gpio30/value", "1\n");
    }
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
};

TEST_F(GpioTest, ExportAndUnexportWriteTheNumber)
{
    EXPECT_EQ(gpio_init(30), 0);
    EXPECT_EQ(root_.read("sys/class/gpio/export"), "30");
    EXPECT_EQ(gpio_deinit(30), 0);
    EXPECT_EQ(root_.read("sys/class/gpio/unexport"), "30");
}

TEST_F(GpioTest, DirectionInOutOrRefused)
{
    EXPECT_EQ(gpio_set_direction(30, 0), 0);
    EXPECT_EQ(root_.read("sys/class/gpio/gpio30/direction"), "in");
    // A direction other than 0 or 1 is refused and leaves the file as it was.
    EXPECT_EQ(gpio_set_direction(30, 2), -1);
    EXPECT_EQ(root_.read("sys/class/gpio/gpio30/direction"), "in");
    // Emptied, so the next read shows only what the following call writes.
    root_.write("sys/class/gpio/gpio30/direction", "");
    EXPECT_EQ(gpio_set_direction(30, 1), 0);
    EXPECT_EQ(root_.read("sys/class/gpio/gpio30/direction"), "out");
}

TEST_F(GpioTest, ReadGivesTheLevel)
{
    int value = -1;
    EXPECT_EQ(gpio_read(30, &value), 0);
    EXPECT_EQ(value, 1);
    root_.write("sys/class/gpio/gpio30/value", "0\n");
    EXPECT_EQ(gpio_read(30, &value), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(GpioTest, WriteIsALevelAndEightZeroBytes)
{
    EXPECT_EQ(gpio_write(30, 0), 0);
    // Nine bytes: the level character followed by eight NUL bytes.
    EXPECT_EQ(root_.read("sys/class/gpio/gpio30/value"), std::string("0\0\0\0\0\0\0\0\0", 9));
    EXPECT_EQ(gpio_write(30, 2), -1);
    EXPECT_EQ(root_.read("sys/class/gpio/gpio30/value"), std::string("0\0\0\0\0\0\0\0\0", 9));
}

TEST_F(GpioTest, MissingLineFails)
{
    int value = 7;
    // On failure the output value is left untouched.
    EXPECT_EQ(gpio_read(31, &value), -1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(gpio_write(31, 1), -1);
    EXPECT_EQ(gpio_set_direction(31, 0), -1);
    // With the whole gpio tree gone, export and unexport fail too.
    std::filesystem::remove_all(root_.path("sys/class/gpio"));
    EXPECT_EQ(gpio_init(30), -1);
    EXPECT_EQ(gpio_deinit(30), -1);
}

} // namespace
