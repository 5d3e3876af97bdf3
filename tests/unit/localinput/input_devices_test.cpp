// Input devices described and sorted: fake devices answer as a mouse, a
// mouse without a right button, a keyboard, touch screens and a switch
// would; the printout is written out from the device description in the
// style of the evtest tool, with the names of <linux/input-event-codes.h>.
#include "localinput/input_devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <string>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "input/fake_device.h"
#include "input/input_device.h"
#include "localinput/input_capture.h"
#include "localinput/input_names.h"

namespace {

FakeDeviceInfo device(const char* name, std::map<int, std::set<int>> bits, std::map<int, input_absinfo> abs = {},
                      std::set<int> props = {})
{
    FakeDeviceInfo info;
    info.name = name;
    // Every device built here carries the same bus, vendor, product and version. That is why each
    // printout below has the same ID line: bus 0x3 vendor 0x46d product 0xc077 version 0x111, in
    // hex without leading zeros.
    info.bus = 0x03;
    info.vendor = 0x046d;
    info.product = 0xc077;
    info.version = 0x0111;
    // bits maps an event type to the codes it reports. abs maps an axis code to its input_absinfo,
    // whose fields in order are value, minimum, maximum, fuzz, flat and resolution. props holds
    // property numbers.
    info.bits = std::move(bits);
    info.abs = std::move(abs);
    info.props = std::move(props);
    return info;
}

// Every field starts at -1, so a device that cannot be opened keeps result -1 and fails the tests'
// check for 0. For mice, keyboards and switches the cases expect -1 maxima too, which these
// defaults match.
struct Described {
    int result = -1;
    int kind = -1;
    int x_max = -1, y_max = -1;
    std::string name, printed;
};

// Each call makes a fresh fake device named event4 in its own temporary directory, so cases share
// no device state.
Described describe(const FakeDeviceInfo& info)
{
    TempDir dir;
    FakeInputDevice fake(dir.path("event4"), info);
    Described d;
    int fd = input_open(fake.path().c_str(), O_RDONLY);
    // When the open fails, d goes back with its defaults untouched and name stays empty.
    if (fd < 0) return d;
    // The buffer is zero-filled, so d.name still ends in a terminator if print_device_info writes
    // no name.
    char name[256] = {};
    {
        // The capture lasts only for this block, so printed holds just the lines print_device_info
        // logs at debug level, one per line.
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        d.result = print_device_info(fd, &d.kind, name, &d.x_max, &d.y_max);
        d.printed = log.messages();
    }
    d.name = name;
    // The descriptor is closed here, before the fake device and its directory are destroyed at
    // return in reverse order of construction.
    input_close(fd);
    return d;
}

// The printout below names these codes: BTN_LEFT, BTN_RIGHT and BTN_MIDDLE; REL_X, REL_Y and
// REL_WHEEL; MSC_SCAN.
const FakeDeviceInfo kMouse = device("Fake USB Mouse", {{EV_KEY, {272, 273, 274}}, {EV_REL, {0, 1, 8}}, {EV_MSC, {4}}});
const FakeDeviceInfo kKeyboard =
    device("Fake USB Keyboard", {{EV_KEY, {1, 28, 30}}, {EV_MSC, {4}}, {EV_LED, {0, 1}}});
// The multi-touch X and Y axes end at 1919 and 1079, while ABS_X and ABS_Y end at 4095. The kinds
// test expects 1919 and 1079, so the multi-touch maxima win when both are present. Property 1
// prints as INPUT_PROP_DIRECT.
const FakeDeviceInfo kTouch =
    device("Fake Touch Screen", {{EV_KEY, {330}}},
           {{0, {0, 0, 4095, 0, 0, 0}},
            {1, {0, 0, 4095, 0, 0, 0}},
            {47, {0, 0, 9, 0, 0, 0}},
            {53, {0, 0, 1919, 0, 0, 12}},
            {54, {0, 0, 1079, 4, 0, 12}},
            {57, {0, 0, 65535, 0, 0, 0}}},
           {1});

// result is 0 for every case, the unsupported ones included, so INPUT_UNSUPPORTED is a kind and
// not a failure. A touch screen with no multi-touch axes reports its ABS_X and ABS_Y maxima, 800
// and 480. Axes that end at 0 still report 0 and 0 as maxima, but the device counts as
// unsupported. A pointer with only BTN_LEFT is unsupported as well.
TEST(InputDevices, KindsOfDevices)
{
    struct Case {
        const char* what;
        FakeDeviceInfo info;
        int kind, x_max, y_max;
    } cases[] = {
        {"mouse", kMouse, INPUT_MOUSE, -1, -1},
        {"mouse without a right button", device("One Button", {{EV_KEY, {272}}, {EV_REL, {0, 1}}}), INPUT_UNSUPPORTED,
         -1, -1},
        {"keyboard", kKeyboard, INPUT_KEYBOARD, -1, -1},
        {"touch screen: the multi-touch maxima", kTouch, INPUT_TOUCH, 1919, 1079},
        {"touch screen without multi-touch axes",
         device("Single Touch", {{EV_KEY, {330}}}, {{0, {0, 0, 800, 0, 0, 0}}, {1, {0, 0, 480, 0, 0, 0}}}),
         INPUT_TOUCH, 800, 480},
        {"touch screen whose axes end at 0",
         device("Flat Panel", {{EV_KEY, {330}}}, {{0, {0, 0, 0, 0, 0, 0}}, {1, {0, 0, 0, 0, 0, 0}}}),
         INPUT_UNSUPPORTED, 0, 0},
        {"lid switch", device("Lid Switch", {{EV_SW, {0}}}), INPUT_UNSUPPORTED, -1, -1},
        {"joystick", device("Stick", {{EV_KEY, {288}}}, {{0, {0, -127, 127, 0, 0, 0}}}), INPUT_UNSUPPORTED, -1, -1},
    };
    // The name must come back through the 256-byte buffer exactly as the fake device was given it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Described d = describe(c.info);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.x_max, c.x_max);
        EXPECT_EQ(d.y_max, c.y_max);
        EXPECT_EQ(d.name, c.info.name);
    }
}

TEST(InputDevices, PrintoutOfEachKind)
{
    // EV_SYN appears first for each device even though no bits map lists it. The Properties header
    // is printed even when the device has no properties.
    EXPECT_EQ(describe(kMouse).printed, "Input driver version is 1.0.1\n"
                                        "Input device ID: bus 0x3 vendor 0x46d product 0xc077 version 0x111\n"
                                        "Input device name: \"Fake USB Mouse\"\n"
                                        "Supported events:\n"
                                        "  Event type 0 (EV_SYN)\n"
                                        "  Event type 1 (EV_KEY)\n"
                                        "    Event code 272 (BTN_LEFT)\n"
                                        "    Event code 273 (BTN_RIGHT)\n"
                                        "    Event code 274 (BTN_MIDDLE)\n"
                                        "  Event type 2 (EV_REL)\n"
                                        "    Event code 0 (REL_X)\n"
                                        "    Event code 1 (REL_Y)\n"
                                        "    Event code 8 (REL_WHEEL)\n"
                                        "  Event type 4 (EV_MSC)\n"
                                        "    Event code 4 (MSC_SCAN)\n"
                                        "Properties:\n");
    EXPECT_EQ(describe(kKeyboard).printed, "Input driver version is 1.0.1\n"
                                           "Input device ID: bus 0x3 vendor 0x46d product 0xc077 version 0x111\n"
                                           "Input device name: \"Fake USB Keyboard\"\n"
                                           "Supported events:\n"
                                           "  Event type 0 (EV_SYN)\n"
                                           "  Event type 1 (EV_KEY)\n"
                                           "    Event code 1 (KEY_ESC)\n"
                                           "    Event code 28 (KEY_ENTER)\n"
                                           "    Event code 30 (KEY_A)\n"
                                           "  Event type 4 (EV_MSC)\n"
                                           "    Event code 4 (MSC_SCAN)\n"
                                           "  Event type 17 (EV_LED)\n"
                                           "    Event code 0 (LED_NUML) state 0\n"
                                           "    Event code 1 (LED_CAPSL) state 0\n"
                                           "Properties:\n");
    // Each axis always prints Value, Min and Max, right-aligned. Fuzz and Resolution appear only
    // where they are nonzero here: code 54 has Fuzz 4 and Resolution 12, while code 53 shows only
    // Resolution. ABS_X keeps its 4095 maximum in the printout even though the kind test reports
    // the multi-touch maxima.
    EXPECT_EQ(describe(kTouch).printed, "Input driver version is 1.0.1\n"
                                        "Input device ID: bus 0x3 vendor 0x46d product 0xc077 version 0x111\n"
                                        "Input device name: \"Fake Touch Screen\"\n"
                                        "Supported events:\n"
                                        "  Event type 0 (EV_SYN)\n"
                                        "  Event type 1 (EV_KEY)\n"
                                        "    Event code 330 (BTN_TOUCH)\n"
                                        "  Event type 3 (EV_ABS)\n"
                                        "    Event code 0 (ABS_X)\n"
                                        "      Value      0\n"
                                        "      Min      0\n"
                                        "      Max   4095\n"
                                        "    Event code 1 (ABS_Y)\n"
                                        "      Value      0\n"
                                        "      Min      0\n"
                                        "      Max   4095\n"
                                        "    Event code 47 (ABS_MT_SLOT)\n"
                                        "      Value      0\n"
                                        "      Min      0\n"
                                        "      Max      9\n"
                                        "    Event code 53 (ABS_MT_POSITION_X)\n"
                                        "      Value      0\n"
                                        "      Min      0\n"
                                        "      Max   1919\n"
                                        "      Resolution     12\n"
                                        "    Event code 54 (ABS_MT_POSITION_Y)\n"
                                        "      Value      0\n"
                                        "      Min      0\n"
                                        "      Max   1079\n"
                                        "      Fuzz      4\n"
                                        "      Resolution     12\n"
                                        "    Event code 57 (ABS_MT_TRACKING_ID)\n"
                                        "      Value      0\n"
                                        "      Min      0\n"
                                        "      Max  65535\n"
                                        "Properties:\n"
                                        "  Property type 1 (INPUT_PROP_DIRECT)\n");
    // A switch lists its code with a state, as the LEDs above do, and never goes through the
    // absinfo lines.
    EXPECT_EQ(describe(device("Lid Switch", {{EV_SW, {0}}})).printed,
              "Input driver version is 1.0.1\n"
              "Input device ID: bus 0x3 vendor 0x46d product 0xc077 version 0x111\n"
              "Input device name: \"Lid Switch\"\n"
              "Supported events:\n"
              "  Event type 0 (EV_SYN)\n"
              "  Event type 5 (EV_SW)\n"
              "    Event code 0 (SW_LID) state 0\n"
              "Properties:\n");
}

// Names outside the tables come back as the string "?" and never as null or an out-of-range read.
// This holds for a type at EV_MAX, a key at KEY_MAX, an ABS code with no name and an unknown type.
TEST(InputDevices, NamesOutsideTheTables)
{
    EXPECT_STREQ(evtypename(EV_MAX), "?");
    EXPECT_STREQ(codename(EV_KEY, KEY_MAX), "?");
    EXPECT_STREQ(codename(EV_ABS, 0x3e), "?");
    EXPECT_STREQ(codename(99, 0), "?");
    // BTN_SOUTH shares its value with other names in <linux/input-event-codes.h>, and this is the
    // name the lookup returns for it.
    EXPECT_STREQ(codename(EV_KEY, BTN_SOUTH), "BTN_SOUTH");
    EXPECT_STREQ(codename(EV_SYN, SYN_DROPPED), "SYN_DROPPED");
}

} // namespace
