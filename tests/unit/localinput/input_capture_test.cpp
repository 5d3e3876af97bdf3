// Input capture between its events and a stand-in for the box: a 1920 x
// 1080 screen of four windows (the cells the display stores for a 16:9
// picture in each), a pointer clamped to its border, and a record of what
// went out. Positions are worked out by hand from the window's cell:
// (point - cell origin) x 32767 / cell size.
#include "localinput/input_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/passback_packet.h"
#include "localinput/hidc_touch.h"
#include "main.h"
#include "miracast/uibcctl.h"
#include "miracast/wpa_p2p/wpa_cli.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
    int window;
    Bytes packet;
};

class Box : public InputTarget {
public:
    bool accepting() override { return accepting_; }
    int display_mode() override { return mode_; }
    void output_size(int& w, int& h) override { w = 1920, h = 1080; }
    void move_cursor(int dx, int dy) override
    {
        x_ = std::clamp(x_ + dx, border_.x, border_.x + border_.width);
        y_ = std::clamp(y_ + dy, border_.y, border_.y + border_.height);
        ++moves_;
    }
    void cursor_position(int& x, int& y) override { x = x_, y = y_; }
    // Four windows: the hit test splits the screen at its middle.
    int window_at(int x, int y, myCoordinate& cell) override
    {
        static const myCoordinate cells[4] = {{0, 0, 960, 540}, {961, 1, 958, 538}, {1, 541, 958, 538}, {961, 541, 958, 538}};
        if (x < 0 || y < 0) return -1;
        const int window = (y > 540 ? 2 : 0) + (x > 960 ? 1 : 0);
        cell = cells[window];
        return window;
    }
    void confine_cursor(const myCoordinate* cell) override { border_ = cell ? *cell : myCoordinate{0, 0, 1920, 1080}; }
    void double_click(int window) override { double_clicks_.push_back(window); }
    void passback(int window, const uint8_t* packet, int length) override
    {
        sent_.push_back({window, Bytes(packet, packet + length)});
    }
    std::shared_ptr<CP2pDevice> lone_miracast() override { return peer_; }
    int64_t now_us() override { return now_; }

    bool accepting_ = true;
    int mode_ = 0;
    int x_ = 960, y_ = 540;
    myCoordinate border_{0, 0, 1920, 1080};
    int moves_ = 0;
    std::vector<int> double_clicks_;
    std::vector<Sent> sent_;
    std::shared_ptr<CP2pDevice> peer_;
    int64_t now_ = 1000000;
};

Bytes packet(std::initializer_list<std::array<int, 3>> contacts) { return passback_packet(contacts); }

input_event ev(int type, int code, int value)
{
    input_event e = {};
    e.type = static_cast<uint16_t>(type);
    e.code = static_cast<uint16_t>(code);
    e.value = value;
    return e;
}

const InputSource kMouse{INPUT_MOUSE, 0, 0};
// A panel of 0 to 4095 on both axes: a point (v) is at v x 1920 / 4095 and
// v x 1080 / 4095 on the screen.
const InputSource kPanel{INPUT_TOUCH, 4095, 4095};

void feed(InputCapture& capture, const InputSource& source, std::vector<input_event> events)
{
    capture.handle(source, events.data(), events.size());
}

std::vector<input_event> finger(int slot, int x, int y)
{
    return {ev(EV_ABS, ABS_MT_SLOT, slot), ev(EV_ABS, ABS_MT_POSITION_X, x), ev(EV_ABS, ABS_MT_POSITION_Y, y)};
}

std::vector<input_event> join(std::initializer_list<std::vector<input_event>> parts)
{
    std::vector<input_event> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<input_event> kDown = {ev(EV_KEY, BTN_TOUCH, 1), ev(EV_SYN, SYN_REPORT, 0)};
const std::vector<input_event> kUp = {ev(EV_KEY, BTN_TOUCH, 0), ev(EV_SYN, SYN_REPORT, 0)};

TEST(WindowPosition, AcrossTheCellAndTurnedWithTheLayout)
{
    const myCoordinate cell{961, 541, 958, 538};
    struct Case {
        int mode, px, py, x, y;
    } cases[] = {
        {0, 961, 541, 0, 0},           {0, 1919, 1079, 32767, 32767}, {0, 1200, 700, 8174, 9683},
        {1, 1200, 700, 8174, 9683},    {0, 900, 500, 0, 0},           {0, 1920, 1080, 32767, 32767},
        // Mode 2: x follows the cell's height, y runs back along its width.
        {2, 1200, 700, 9683, 32767 - 8174}, {2, 961, 541, 0, 32767},
        // Mode 3: x runs back along the height, y follows the width.
        {3, 1200, 700, 32767 - 9683, 8174}, {3, 961, 541, 32767, 0},
    };
    for (const Case& c : cases) {
        int x = -1, y = -1;
        ASSERT_TRUE(window_position(c.px, c.py, cell, c.mode, &x, &y));
        EXPECT_EQ(x, c.x) << c.mode << " " << c.px << "," << c.py;
        EXPECT_EQ(y, c.y) << c.mode << " " << c.px << "," << c.py;
    }
    int x, y;
    EXPECT_FALSE(window_position(10, 10, myCoordinate{0, 0, 0, 540}, 0, &x, &y)) << "a cell without a size";
}

TEST(InputCapture, MouseButtonsGoToTheWindowUnderThePointer)
{
    Box box;
    InputCapture capture(box);
    feed(capture, kMouse, {ev(EV_REL, REL_X, -5000), ev(EV_REL, REL_Y, -5000), ev(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(box.x_, 0);
    EXPECT_EQ(box.moves_, 2);
    // Window 3 at (1200, 700): pressed, confined to its cell, released.
    feed(capture, kMouse, {ev(EV_REL, REL_X, 1200), ev(EV_REL, REL_Y, 700), ev(EV_KEY, BTN_LEFT, 1)});
    ASSERT_EQ(box.sent_.size(), 1u);
    EXPECT_EQ(box.sent_[0].window, 3);
    EXPECT_EQ(box.sent_[0].packet, packet({{7, 8174, 9683}}));
    EXPECT_EQ(box.border_.x, 961);
    feed(capture, kMouse, {ev(EV_REL, REL_X, -2000), ev(EV_KEY, BTN_LEFT, 0)});
    ASSERT_EQ(box.sent_.size(), 2u);
    EXPECT_EQ(box.sent_[1].window, 3);
    EXPECT_EQ(box.sent_[1].packet, packet({{4, 0, 9683}})) << "held to the cell's left edge";
    EXPECT_EQ(box.border_.width, 1920) << "the whole screen again";
    // A key repeat of the button, and a button while input is not taken, send nothing.
    feed(capture, kMouse, {ev(EV_KEY, BTN_LEFT, 2)});
    box.accepting_ = false;
    feed(capture, kMouse, {ev(EV_KEY, BTN_LEFT, 1), ev(EV_REL, REL_X, 5)});
    EXPECT_EQ(box.sent_.size(), 2u);
    EXPECT_EQ(box.x_, 961);
}

TEST(InputCapture, RightDoubleClickWithinTheTime)
{
    Box box;
    InputCapture capture(box);
    auto click = [&](int64_t press, int64_t release) {
        box.now_ += press;
        feed(capture, kMouse, {ev(EV_KEY, BTN_RIGHT, 1)});
        box.now_ += release;
        feed(capture, kMouse, {ev(EV_KEY, BTN_RIGHT, 0)});
    };
    feed(capture, kMouse, {ev(EV_REL, REL_X, -500)}); // window 0
    click(0, 100000);
    click(200000, 100000); // 0.3 s after the first release
    EXPECT_EQ(box.double_clicks_, std::vector<int>{0});
    click(0, 100000);
    click(400000, 400000); // released 0.8 s after: too late
    EXPECT_EQ(box.double_clicks_.size(), 1u);
    // The first release still counts until a press comes more than a second
    // after it; that click counts anew, and the next one makes a double click.
    feed(capture, kMouse, {ev(EV_REL, REL_X, 800), ev(EV_REL, REL_Y, 300)}); // window 3
    click(300000, 100000);
    EXPECT_EQ(box.double_clicks_.size(), 1u);
    click(100000, 100000);
    EXPECT_EQ(box.double_clicks_, (std::vector<int>{0, 3}));
    // A press more than a second after a release forgets it.
    click(0, 100000);
    click(1100000, 100000);
    click(100000, 100000);
    EXPECT_EQ(box.double_clicks_, (std::vector<int>{0, 3, 3}));
}

TEST(InputCapture, TouchesAreSentPerWindow)
{
    Box box;
    InputCapture capture(box);
    struct Case {
        const char* what;
        std::vector<input_event> events;
        std::vector<Sent> sent;
    } cases[] = {
        {"two fingers in two windows",
         join({finger(0, 1000, 1000), finger(1, 3000, 3000), kDown, kUp}),
         {{0, packet({{7, 15973, 15958}})},
          {3, packet({{7, 15220, 15226}})},
          {0, packet({{4, 15973, 15958}})},
          {3, packet({{4, 15220, 15226}})}}},
        {"two fingers in one window: its packet for each",
         join({finger(0, 2500, 500), finger(1, 3500, 1500), kDown, kUp}),
         {{1, packet({{7, 7216, 7917}, {7, 23258, 23996}})},
          {1, packet({{7, 7216, 7917}, {7, 23258, 23996}})},
          {1, packet({{4, 7216, 7917}, {4, 23258, 23996}})},
          {1, packet({{4, 7216, 7917}, {4, 23258, 23996}})}}},
        {"a slot beyond 9 is ignored, and what follows it",
         join({finger(12, 1000, 1000), finger(0, 1000, 3000), kDown, kUp}),
         {{2, packet({{7, 15973, 15226}})}, {2, packet({{4, 15973, 15226}})}}},
        {"a finger lifted alone is released, the other stays",
         join({finger(0, 1000, 1000), finger(1, 3000, 3000), kDown,
               {ev(EV_ABS, ABS_MT_SLOT, 1), ev(EV_ABS, ABS_MT_TRACKING_ID, -1), ev(EV_SYN, SYN_REPORT, 0)}, kUp}),
         {{0, packet({{7, 15973, 15958}})},
          {3, packet({{7, 15220, 15226}})},
          {0, packet({{7, 15973, 15958}})},
          {3, packet({{4, 15220, 15226}})},
          {0, packet({{4, 15973, 15958}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        box.sent_.clear();
        feed(capture, kPanel, c.events);
        ASSERT_EQ(box.sent_.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            EXPECT_EQ(box.sent_[i].window, c.sent[i].window) << i;
            EXPECT_EQ(box.sent_[i].packet, c.sent[i].packet) << i;
        }
    }
}

TEST(InputCapture, HeldTouchGoesAgainWhileNothingElseComes)
{
    Box box;
    InputCapture capture(box);
    feed(capture, kPanel, join({finger(0, 3000, 3000), kDown}));
    ASSERT_EQ(box.sent_.size(), 1u);
    capture.on_idle();
    capture.on_idle();
    ASSERT_EQ(box.sent_.size(), 3u);
    EXPECT_EQ(box.sent_[2].window, 3);
    EXPECT_EQ(box.sent_[2].packet, packet({{7, 15220, 15226}}));
    feed(capture, kPanel, kUp);
    capture.on_idle();
    EXPECT_EQ(box.sent_.size(), 4u) << "released: nothing more";
    // Nothing is taken while input is not: no source, or a mode change.
    box.accepting_ = false;
    feed(capture, kPanel, join({finger(0, 3000, 3000), kDown, kUp}));
    capture.on_idle();
    EXPECT_EQ(box.sent_.size(), 4u);
}

// ---- the back channel of a lone Miracast source

class BackChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = std::make_shared<CMirrorCtrl>();
        ctx_->media_num = 1;
        spMirrorCtrlPtr = ctx_;
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        source_ = accept(listener, nullptr, nullptr);
        close(listener);
        peer_ = std::make_shared<CP2pDevice>();
        peer_->uibc_fd = fd;
        box_.peer_ = peer_;
    }
    void TearDown() override
    {
        close(peer_->uibc_fd.exchange(-1));
        close(source_);
        spMirrorCtrlPtr.reset();
    }
    void caps(const char* categories, const char* generic, const char* hidc)
    {
        snprintf(peer_->input_category_list, sizeof peer_->input_category_list, "%s", categories);
        snprintf(peer_->generic_cap_list, sizeof peer_->generic_cap_list, "%s", generic);
        snprintf(peer_->hidc_cap_list, sizeof peer_->hidc_cap_list, "%s", hidc);
    }
    // Exactly `n` bytes from the source's end (within 10 s).
    Bytes receive(size_t n)
    {
        Bytes got(n);
        size_t have = 0;
        while (have < n) {
            pollfd p = {source_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t r = recv(source_, got.data() + have, n - have, 0);
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        got.resize(have);
        return got;
    }
    bool nothing_waiting()
    {
        pollfd p = {source_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    std::shared_ptr<CMirrorCtrl> ctx_;
    std::shared_ptr<CP2pDevice> peer_;
    int source_ = -1;
    Box box_;
};

// A generic pointer packet of one pointer at (x, y): type 0 down, 1 up, 2 move.
Bytes pointer(int type, int x, int y)
{
    return {0x00, 0x00, 0x00, 0x0E, static_cast<uint8_t>(type), 0x00, 0x06, 0x01, 0x00, static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(x), static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y), 0x00};
}

TEST_F(BackChannel, MouseButtonsAndKeysGoAsGenericInput)
{
    caps("GENERIC", "Keyboard, Mouse, SingleTouch", "none");
    InputCapture capture(box_);
    // Window 3 at (1200, 700): (8174, 9683) in its cell.
    feed(capture, kMouse, {ev(EV_REL, REL_X, 240), ev(EV_REL, REL_Y, 160), ev(EV_KEY, BTN_LEFT, 1)});
    EXPECT_EQ(receive(14), pointer(0, 8174, 9683));
    capture.on_idle(); // held: the position again
    EXPECT_EQ(receive(14), pointer(2, 8174, 9683));
    feed(capture, kMouse, {ev(EV_KEY, BTN_LEFT, 0)});
    EXPECT_EQ(receive(14), pointer(1, 8174, 9683));
    capture.on_idle();
    EXPECT_TRUE(nothing_waiting());
    EXPECT_TRUE(box_.sent_.empty()) << "nothing to the senders meanwhile";

    const InputSource keyboard{INPUT_KEYBOARD, 0, 0};
    feed(capture, keyboard, {ev(EV_KEY, KEY_A, 1), ev(EV_KEY, KEY_A, 2), ev(EV_KEY, KEY_A, 0)});
    EXPECT_EQ(receive(12), (Bytes{0x00, 0x00, 0x00, 0x0C, 0x03, 0x00, 0x05, 0x00, 0x00, 0x1E, 0x00, 0x01}));
    // A repeat stays a key down (with the event's value as second code).
    EXPECT_EQ(receive(12), (Bytes{0x00, 0x00, 0x00, 0x0C, 0x03, 0x00, 0x05, 0x00, 0x00, 0x1E, 0x00, 0x02}));
    EXPECT_EQ(receive(12), (Bytes{0x00, 0x00, 0x00, 0x0C, 0x04, 0x00, 0x05, 0x00, 0x00, 0x1E, 0x00, 0x00}));

    // A source that takes mouse and keyboard as HID reports gets neither here.
    caps("GENERIC, HIDC", "Keyboard, Mouse", "Keyboard, Mouse");
    feed(capture, kMouse, {ev(EV_KEY, BTN_LEFT, 1), ev(EV_KEY, BTN_LEFT, 0)});
    feed(capture, keyboard, {ev(EV_KEY, KEY_A, 1)});
    EXPECT_TRUE(nothing_waiting());
}

TEST_F(BackChannel, TouchScreenGoesAsHidReportsAfterItsDescriptor)
{
    caps("HIDC", "none", "Keyboard, Mouse, Touch");
    InputCapture capture(box_);
    feed(capture, kPanel, join({finger(0, 4095, 0), kDown}));
    // The descriptor (1183 bytes: 1192 in all, even) first.
    Bytes head = receive(9);
    EXPECT_EQ(head, (Bytes{0x00, 0x01, 0x04, 0xA8, 0x01, 0x03, 0x01, 0x04, 0x9F}));
    Bytes descriptor = receive(1183);
    ASSERT_EQ(descriptor.size(), 1183u);
    EXPECT_EQ(Bytes(descriptor.begin(), descriptor.begin() + 4), (Bytes{0x05, 0x0D, 0x09, 0x04}));
    EXPECT_EQ(descriptor, Bytes(kHidcTouchDescriptor.begin(), kHidcTouchDescriptor.begin() + 1183));
    EXPECT_EQ(peer_->touch_desc_len, 1183u);
    EXPECT_EQ(peer_->touch_desc_sent, 1);
    // Then the most contacts as an input report: 12 0A 00.
    EXPECT_EQ(receive(12), (Bytes{0x00, 0x01, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x00, 0x03, 0x12, 0x0A, 0x00}));
    // Then the report: one contact, in window 1 at its top right edge.
    Bytes report = receive(9 + 124 + 1);
    ASSERT_EQ(report.size(), 134u);
    EXPECT_EQ(Bytes(report.begin(), report.begin() + 9), (Bytes{0x00, 0x01, 0x00, 0x86, 0x01, 0x03, 0x00, 0x00, 0x7C}));
    Bytes expected(124, 0);
    expected[0] = 0x13;
    expected[1] = 1;
    expected[4] = 0x03; // tip, confidence
    expected[4 + 6] = 0xFF, expected[4 + 7] = 0x7F; // x 32767, y 0
    EXPECT_EQ(Bytes(report.begin() + 9, report.end() - 1), expected);
    // A time stamp: its value as scan time, the report again.
    feed(capture, kPanel, {ev(EV_MSC, MSC_TIMESTAMP, 0x1234)});
    report = receive(134);
    expected[2] = 0x34, expected[3] = 0x12;
    EXPECT_EQ(Bytes(report.begin() + 9, report.end() - 1), expected);
    feed(capture, kPanel, kUp);
    report = receive(134);
    expected[4] = 0x02; // lifted
    EXPECT_EQ(Bytes(report.begin() + 9, report.end() - 1), expected);
    EXPECT_TRUE(nothing_waiting()) << "the descriptor went once";
}

TEST_F(BackChannel, TouchWithoutHidGoesAsOnePointerInThePicturesSize)
{
    caps("GENERIC", "SingleTouch", "none");
    peer_->width = 1280;
    peer_->height = 720;
    InputCapture capture(box_);
    // Two fingers: only the first goes, at (1406, 791) in window 3: 445 x
    // 1280 / 958 and 250 x 720 / 538 of the picture.
    const Bytes down = pointer(0, 594, 334), move = pointer(2, 594, 334), up = pointer(1, 594, 334);
    feed(capture, kPanel, join({finger(0, 3000, 3000), finger(1, 1000, 1000), kDown}));
    for (int report = 2; report <= 5; ++report) feed(capture, kPanel, {ev(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(receive(14), down);
    EXPECT_EQ(receive(14), down);
    EXPECT_EQ(receive(14), down);
    EXPECT_EQ(receive(14), move) << "from the fourth report on";
    EXPECT_EQ(receive(14), move);
    feed(capture, kPanel, kUp);
    EXPECT_EQ(receive(14), up);
    EXPECT_TRUE(nothing_waiting());
}

} // namespace
