// Local input end to end: a mouse and touch screens plugged into the box
// (fake devices under its root, announced with the kernel's event text)
// while test senders, each on an address of its own and listening on UDP
// 59999, cast into a four-window layout. What each sender is passed back is
// compared byte for byte with packets worked out from the windows' cells
// (the four 960 x 540 quarters of a 1920 x 1080 screen; windows 1 to 3
// inset by one pixel): x = (point x - cell x) x 32767 / cell width.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/passback_packet.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
#include "e2e/msgsrv/sender_peer.h"
#include "input/fake_device.h"

using namespace e2e;

namespace {

constexpr int kFps = 10;

const uint32_t kColours[4] = {0xe02020, 0x20c020, 0x2020e0, 0xe0c020};

// A clip of one colour (its first frame as ffmpeg decodes it is read back).
bool make_clip(const std::string& file, uint32_t colour, uint32_t* decoded)
{
    char source[120];
    snprintf(source, sizeof source, "color=c=0x%06x:s=320x180:r=%d", colour, kFps);
    if (!make_stream(file, "h264", source, 2400, kFps, {"-preset", "ultrafast"})) return false;
    ProgramRun first = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file, "-frames:v",
                                    "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (first.status != 0 || first.out.size() < 3) return false;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(first.out[i])); };
    *decoded = byte(0) << 16 | byte(1) << 8 | byte(2);
    return true;
}

bool near(uint32_t got, uint32_t want)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)) > 24) return false;
    return true;
}

bool white(uint32_t rgb) { return ((rgb >> 16) & 0xff) > 0xe0 && ((rgb >> 8) & 0xff) > 0xe0 && (rgb & 0xff) > 0xe0; }

int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A test sender casting its clip from 127.0.0.<n> and printing what it is passed back.
class Sender {
public:
    Sender(const BoxProcess& box, int n, const std::string& clip) : ip_("127.0.0." + std::to_string(n))
    {
        program_ = std::make_unique<Program>(
            sender_command(box, {"--name", "input-" + std::to_string(n), "--bind", ip_, "--passback", "--cap", "3,1,7",
                                 "--heartbeat", "2", "--fps", std::to_string(kFps), "--video", clip, "hello",
                                 "vstart", "video"}));
    }
    bool running() const { return program_->running(); }
    std::string out() const { return program_->out() + program_->err(); }
    // The packets passed back so far, as hex.
    std::vector<std::string> passed_back() const
    {
        std::vector<std::string> packets;
        std::istringstream lines(program_->out());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("passback ", 0) == 0) packets.push_back(line.substr(9));
        return packets;
    }
    int resets() const { return count_of(program_->out(), "encoder reset "); }

private:
    std::string ip_;
    std::unique_ptr<Program> program_;
};

input_event ev(int type, int code, int value) { return input_record(type, code, value); }
input_event syn() { return ev(EV_SYN, SYN_REPORT, 0); }

FakeDeviceInfo mouse_info()
{
    FakeDeviceInfo info;
    info.name = "Fake USB Mouse";
    info.bus = 3;
    info.vendor = 0x046d;
    info.product = 0xc077;
    info.bits[EV_KEY] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
    info.bits[EV_REL] = {REL_X, REL_Y, REL_WHEEL};
    return info;
}

// A touch panel of 0 to `max` on both axes (multi-touch, ten slots).
FakeDeviceInfo panel_info(int max)
{
    FakeDeviceInfo info;
    info.name = "Fake Touch Screen";
    info.bus = 3;
    info.bits[EV_KEY] = {BTN_TOUCH};
    info.abs[ABS_X] = {0, 0, max, 0, 0, 0};
    info.abs[ABS_Y] = {0, 0, max, 0, 0, 0};
    info.abs[ABS_MT_SLOT] = {0, 0, 9, 0, 0, 0};
    info.abs[ABS_MT_POSITION_X] = {0, 0, max, 0, 0, 0};
    info.abs[ABS_MT_POSITION_Y] = {0, 0, max, 0, 0, 0};
    info.abs[ABS_MT_TRACKING_ID] = {0, 0, 65535, 0, 0, 0};
    info.props = {INPUT_PROP_DIRECT};
    return info;
}

std::string device_event(const char* action, int n)
{
    return std::string(action) + "@/devices/platform/usb/usb1/1-1/1-1:1.0/input/input" + std::to_string(20 + n) +
           "/event" + std::to_string(n);
}

bool send_uevent(const TestRoot& root, const std::string& text)
{
    return run_program({SEND_UEVENT, "-r", root.dir(), text, "SUBSYSTEM=input"}, 10s).status == 0;
}

class LocalInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        root_ = std::make_unique<TestRoot>();
        std::filesystem::create_directories(root_->path("/dev/input"));
        box_ = std::make_unique<BoxProcess>(*root_);
    }

    // A device at /dev/input/event<n>, announced until the box has it open.
    std::unique_ptr<FakeInputDevice> plug(int n, const FakeDeviceInfo& info)
    {
        auto device = std::make_unique<FakeInputDevice>(root_->path("/dev/input/event" + std::to_string(n)), info);
        EXPECT_TRUE(device->ok());
        EXPECT_TRUE(wait_until(
            [&] {
                send_uevent(*root_, device_event("add", n));
                return wait_until([&] { return device->opened() == 1; }, 3s);
            },
            60s))
            << box_->output();
        return device;
    }

    bool read_screen() { return read_virtual_screen(root_->path("/tmp/vdrm/screen"), screen_) == 0; }

    // The senders' clips fill the windows of the layout for their count.
    bool windows_show(size_t count)
    {
        return wait_until(
            [&] {
                if (!read_screen() || screen_.width != 1920) return false;
                for (size_t i = 0; i < count; ++i) {
                    const uint32_t x = count == 1 ? 960 : count == 2 ? 480 + 960 * (i % 2) : 480 + 960 * (i % 2);
                    const uint32_t y = count <= 2 ? 540 : i < 2 ? 270 : 810;
                    const uint32_t cx = count == 3 && i == 2 ? 960 : x;
                    if (!near(screen_.rgb(cx, y), clips_[i])) return false;
                }
                return true;
            },
            60s);
    }

    // Senders 0 .. count-1 connected one after the other, each shown in its window.
    void start_senders(size_t count)
    {
        if (clip_files_.empty()) {
            for (int i = 0; i < 4; ++i) {
                clip_files_.push_back(dir_.path("clip" + std::to_string(i) + ".h264"));
                uint32_t decoded = 0;
                ASSERT_TRUE(make_clip(clip_files_.back(), kColours[i], &decoded));
                clips_.push_back(decoded);
            }
            ASSERT_TRUE(wait_listening(*box_)) << box_->output();
        }
        while (senders_.size() < count) {
            const size_t i = senders_.size();
            senders_.push_back(std::make_unique<Sender>(*box_, static_cast<int>(i) + 2, clip_files_[i]));
            ASSERT_TRUE(windows_show(i + 1)) << senders_.back()->out() << box_->output();
        }
    }

    // Waits until sender i was passed `packets` (in order), no more.
    void expect_passed_back(size_t i, const std::vector<std::string>& packets)
    {
        EXPECT_TRUE(wait_until([&] { return senders_[i]->passed_back().size() >= packets.size(); }, 30s))
            << "sender " << i << "\n" << senders_[i]->out();
        EXPECT_EQ(senders_[i]->passed_back(), packets) << "sender " << i;
    }

    TempDir dir_;
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<BoxProcess> box_;
    std::vector<std::string> clip_files_;
    std::vector<uint32_t> clips_;
    std::vector<std::unique_ptr<Sender>> senders_;
    VirtualScreen screen_;
};

using LocalInputPointer = LocalInput;
using LocalInputTouch = LocalInput;

// The pointer is drawn where the mouse takes it and hides when it rests;
// the left button at the corners of each window reaches that window's
// sender; a right double click zooms the window under the pointer and back.
TEST_F(LocalInputPointer, MouseMovesClicksAndZooms)
{
    start_senders(4);
    std::unique_ptr<FakeInputDevice> mouse = plug(4, mouse_info());
    EXPECT_TRUE(wait_until([&] { return mouse->grabbed(); }, 10s));

    // To the top left corner: the arrow's white inside is at (5, 11).
    ASSERT_TRUE(mouse->send_events({ev(EV_REL, REL_X, -5000), ev(EV_REL, REL_Y, -5000), syn()}));
    EXPECT_TRUE(wait_until([&] { return read_screen() && white(screen_.rgb(5, 11)); }, 20s)) << box_->output();
    // Untouched for more than 3 s, it hides.
    EXPECT_TRUE(wait_until([&] { return read_screen() && !white(screen_.rgb(5, 11)) && near(screen_.rgb(5, 11), clips_[0]); }, 30s));

    struct Corner {
        int window, x, y;         // the point on the screen
        int packet_x, packet_y;   // its place in the window
    } corners[] = {
        {0, 0, 0, 0, 0},           {0, 960, 540, 32767, 32767},   {1, 961, 1, 0, 0},
        {1, 1919, 539, 32767, 32767}, {2, 1, 541, 0, 0},         {2, 959, 1079, 32767, 32767},
        {3, 961, 541, 0, 0},       {3, 1919, 1079, 32767, 32767}, {3, 1200, 700, 8174, 9683},
    };
    std::vector<std::string> expected[4];
    for (const Corner& c : corners) {
        ASSERT_TRUE(mouse->send_events({ev(EV_REL, REL_X, -5000), ev(EV_REL, REL_Y, -5000), syn(),
                                        ev(EV_REL, REL_X, c.x), ev(EV_REL, REL_Y, c.y), syn(),
                                        ev(EV_KEY, BTN_LEFT, 1), syn(), ev(EV_KEY, BTN_LEFT, 0), syn()}));
        expected[c.window].push_back(passback_hex({{7, c.packet_x, c.packet_y}}));
        expected[c.window].push_back(passback_hex({{4, c.packet_x, c.packet_y}}));
        expect_passed_back(static_cast<size_t>(c.window), expected[c.window]);
    }
    // The pointer shows where the last click was (moved by nothing, so shown again).
    ASSERT_TRUE(mouse->send_events({ev(EV_REL, REL_X, 0), syn()}));
    EXPECT_TRUE(wait_until([&] { return read_screen() && white(screen_.rgb(1205, 711)); }, 20s));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(senders_[i]->passed_back(), expected[i]) << i;

    // A right double click on window 2: it fills the screen, and its sender
    // is told the full-screen size.
    int resets[4];
    for (size_t i = 0; i < 4; ++i) resets[i] = senders_[i]->resets();
    const std::vector<input_event> double_click = {ev(EV_REL, REL_X, -5000), ev(EV_REL, REL_Y, -5000), syn(),
                                                   ev(EV_REL, REL_X, 480),   ev(EV_REL, REL_Y, 810),   syn(),
                                                   ev(EV_KEY, BTN_RIGHT, 1), syn(), ev(EV_KEY, BTN_RIGHT, 0), syn(),
                                                   ev(EV_KEY, BTN_RIGHT, 1), syn(), ev(EV_KEY, BTN_RIGHT, 0), syn()};
    ASSERT_TRUE(mouse->send_events(double_click));
    EXPECT_TRUE(wait_until(
        [&] {
            return read_screen() && near(screen_.rgb(100, 100), clips_[2]) && near(screen_.rgb(1800, 1000), clips_[2]);
        },
        30s))
        << box_->output();
    EXPECT_TRUE(wait_until([&] { return senders_[2]->resets() == resets[2] + 1; }, 30s)) << senders_[2]->out();
    for (size_t i : {0, 1, 3}) EXPECT_EQ(senders_[i]->resets(), resets[i]) << i;
    // A toggle within a second of the last is ignored: this one comes later.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(mouse->send_events(double_click));
    EXPECT_TRUE(windows_show(4)) << box_->output();
    // Leaving the zoom tells every sender its window's size again.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(wait_until([&] { return senders_[i]->resets() == resets[i] + (i == 2 ? 2 : 1); }, 30s)) << i;
}

// Fingers on a panel of 0 to 4095: a point v is at v x 1920 / 4095 and v x
// 1080 / 4095 on the screen. Each report goes down and up in one read.
TEST_F(LocalInputTouch, TouchesGoToTheWindowsTheyAreIn)
{
    ASSERT_TRUE(wait_startup_over(*root_, 120s)) << box_->output();
    std::unique_ptr<FakeInputDevice> panel = plug(4, panel_info(4095));
    EXPECT_TRUE(wait_until([&] { return panel->grabbed(); }, 10s));
    auto finger = [](int slot, int x, int y) {
        return std::vector<input_event>{ev(EV_ABS, ABS_MT_SLOT, slot), ev(EV_ABS, ABS_MT_POSITION_X, x),
                                        ev(EV_ABS, ABS_MT_POSITION_Y, y)};
    };
    auto touch = [&](std::initializer_list<std::vector<input_event>> fingers) {
        std::vector<input_event> all;
        for (const auto& f : fingers) all.insert(all.end(), f.begin(), f.end());
        for (const input_event& e : {ev(EV_KEY, BTN_TOUCH, 1), syn(), ev(EV_KEY, BTN_TOUCH, 0), syn()}) all.push_back(e);
        ASSERT_TRUE(panel->send_events(all));
    };
    // No source on the screen: nothing is passed back (the box would log the
    // attempt). A second read shows the first was handled.
    touch({finger(0, 1000, 1000)});
    ASSERT_TRUE(panel->send_events({syn()}));
    ASSERT_TRUE(panel->wait_read(30s));
    EXPECT_EQ(box_->output().find(" error param,media_num "), std::string::npos);

    // Three windows: a finger below the first two, beside the third, is in none.
    start_senders(3);
    std::vector<std::string> expected[4];
    touch({finger(0, 500, 3800), finger(1, 1000, 1000)});
    expected[0] = {passback_hex({{7, 15973, 15958}}), passback_hex({{4, 15973, 15958}})};
    expect_passed_back(0, expected[0]);

    start_senders(4);
    // Two fingers in two windows: a packet each, one contact each.
    touch({finger(0, 1000, 1000), finger(1, 3000, 3000)});
    for (const char* s : {"7", "4"}) {
        const int status = s[0] - '0';
        expected[0].push_back(passback_hex({{status, 15973, 15958}}));
        expected[3].push_back(passback_hex({{status, 15220, 15226}}));
    }
    expect_passed_back(0, expected[0]);
    expect_passed_back(3, expected[3]);
    // Two fingers in one window: its packet twice, with both.
    touch({finger(0, 2500, 500), finger(1, 3500, 1500)});
    for (int status : {7, 7, 4, 4}) expected[1].push_back(passback_hex({{status, 7216, 7917}, {status, 23258, 23996}}));
    expect_passed_back(1, expected[1]);
    // Slot 12 is no slot: only the finger in slot 0 (window 2) goes.
    touch({finger(12, 1000, 1000), finger(0, 1000, 3000)});
    for (int status : {7, 4}) expected[2].push_back(passback_hex({{status, 15973, 15226}}));
    expect_passed_back(2, expected[2]);

    // A panel whose axes end at 0 is opened but neither grabbed nor read.
    std::unique_ptr<FakeInputDevice> flat = plug(5, panel_info(0));
    ASSERT_TRUE(flat->send_events({ev(EV_ABS, ABS_MT_SLOT, 0), ev(EV_ABS, ABS_MT_POSITION_X, 0),
                                   ev(EV_ABS, ABS_MT_POSITION_Y, 0), ev(EV_KEY, BTN_TOUCH, 1), syn()}));
    EXPECT_FALSE(flat->grabbed());

    // Last, one finger in each window: each sender's list ends with its own,
    // so nothing else came to it before.
    touch({finger(0, 1000, 1000), finger(1, 3000, 500), finger(2, 1000, 3000), finger(3, 3000, 3000)});
    const int points[4][2] = {{15973, 15958}, {15220, 7917}, {15973, 15226}, {15220, 15226}};
    for (size_t i = 0; i < 4; ++i) {
        for (int status : {7, 4}) expected[i].push_back(passback_hex({{status, points[i][0], points[i][1]}}));
        expect_passed_back(i, expected[i]);
    }
    EXPECT_FALSE(flat->grabbed());
}

// Plugged in, a device is opened and grabbed once its events have been
// quiet for 0.8 s; pulled out, it is let go a second later; ten times over
// the box holds no more descriptors than after the first; quitting ends
// both threads. The name the device gives itself is logged escaped.
TEST(LocalInputDevices, PluggedInAndOutTenTimes)
{
    std::string why;
    if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    TestRoot root;
    std::filesystem::create_directories(root.path("/dev/input"));
    BoxProcess box(root);
    ASSERT_TRUE(wait_startup_over(root, 120s)) << box.output();
    const std::string path = root.path("/dev/input/event4");
    // The heartbeat client's socket comes and goes every few seconds: the
    // fewest descriptors seen over 4 s is the box's own.
    auto settled_descriptors = [&] {
        int fewest = box.open_descriptors();
        const auto until = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            fewest = std::min(fewest, box.open_descriptors());
        }
        return fewest;
    };
    int descriptors = 0;
    // The device names itself with control bytes (the stand-in's description
    // of a device is a line: no line feed): the log shows them escaped.
    FakeDeviceInfo info = mouse_info();
    info.name = "Fake USB Mouse\x1b[2J\rforged line";
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        auto device = std::make_unique<FakeInputDevice>(path, info);
        ASSERT_TRUE(device->ok());
        const auto first = std::chrono::steady_clock::now();
        auto sent = first;
        ASSERT_TRUE(send_uevent(root, device_event("add", 4)));
        // The listener may not listen yet at the first plug: announced again.
        bool again = false;
        while (!wait_until([&] { return device->grabbed(); }, 5s)) {
            ASSERT_LT(std::chrono::steady_clock::now() - first, 60s) << box.output();
            sent = std::chrono::steady_clock::now();
            again = true;
            ASSERT_TRUE(send_uevent(root, device_event("add", 4)));
        }
        if (!again) {
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 800ms) << "opened before 0.8 s of quiet";
        }
        EXPECT_EQ(device->opened(), 1);

        device.reset();
        const auto pulled = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_uevent(root, device_event("remove", 4)));
        ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(path + ".grab"); }, 20s)) << box.output();
        EXPECT_GE(std::chrono::steady_clock::now() - pulled, 900ms) << "let go before a second";
        if (cycle == 0) {
            // The count to keep: once the update thread, the last to open
            // one, has (after its start-up look at the USB disks).
            ASSERT_TRUE(wait_until([&] { return box.output().find("RIDO ZD310K") != std::string::npos; }, 120s))
                << box.output();
            descriptors = settled_descriptors();
            ASSERT_GT(descriptors, 0);
        }
    }
    int after = 0;
    EXPECT_TRUE(wait_until([&] { return (after = settled_descriptors()) == descriptors; }, 30s))
        << after << " descriptors, " << descriptors << " after the first";

    ASSERT_TRUE(box.signal(SIGTERM));
    EXPECT_EQ(box.wait_exit(30s), 0);
    const std::string out = box.output();
    EXPECT_NE(out.find("Input device name: \"Fake USB Mouse\\x1b[2J\\x0dforged line\""), std::string::npos) << out;
    EXPECT_NE(out.find(" devname Fake USB Mouse\\x1b[2J\\x0dforged line"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(out.find("\rforged line"), std::string::npos);
    EXPECT_NE(out.find(" quit... - input_listener.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find(" quit... - capture_thread.cpp:"), std::string::npos) << out;
}

} // namespace
