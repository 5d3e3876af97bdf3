/*
 * Tests the UIBC packet builders by their exact bytes, then the live channel: a loopback listener
 * stands in for the source, uibc_init connects the sink to it, and the bytes that input calls
 * produce are read back. The shared CMirrorCtrl in spMirrorCtrlPtr decides whether input is
 * forwarded, through media_num, and whether HID devices are rescanned, through
 * input_devices_changed. A fixture test must call connect before receive. TearDown assumes connect
 * ran.
 */
#include "miracast/uibcctl.h"
#include "miracast/wpa_p2p/wpa_cli.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "input/fake_device.h"
#include "main.h"
#include "mirror_ctrl.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Returns an empty vector when building fails, so the comparison against the expected bytes fails
// and prints both.
Bytes built(MessageType type, const char* text)
{
    UibcMessage msg;
    if (buildUibcMessage(type, text, &msg) != 0) return {};
    EXPECT_EQ(msg.ready, 1);
    return Bytes(msg.data, msg.data + msg.length);
}

// In the move packet, byte 3 is the total length and byte 4 is the text's first field. Bytes 5 and
// 6 give the length of what follows: one count byte plus 5 bytes per pointer (id, then x and y as
// 16-bit big-endian), so 1 + 5 = 6.
TEST(Uibc, GenericPacketsHaveTheWireLayout)
{
    // One pointer moved to (100, 200): 13 bytes and a zero byte.
    EXPECT_EQ(built(UIBC_MOVE, "2,1,0,100,200"),
              (Bytes{0x00, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x06, 0x01, 0x00, 0x00, 0x64, 0x00, 0xC8, 0x00}));
    // Two pointers give a describe length of 1 + 2 × 5 = 11 and 4 + 3 + 11 = 18 bytes, with no
    // trailing zero byte here.
    Bytes two = built(UIBC_LEFT_DOWN, "0,2,0,1,2,1,3,4");
    ASSERT_EQ(two.size(), 18u);
    EXPECT_EQ(two[3], 18);
    EXPECT_EQ(two[4], 0x00);
    EXPECT_EQ(two[6], 11) << "describe length";
    EXPECT_EQ(two[7], 2);
    // Hex tokens are parsed: 0x0041 goes out as 00 41, after a leading zero byte, for a describe
    // length of 5 and 12 bytes in all.
    EXPECT_EQ(built(UIBC_KEY_DOWN, "3,0x0041,0x0000"),
              (Bytes{0x00, 0x00, 0x00, 0x0C, 0x03, 0x00, 0x05, 0x00, 0x00, 0x41, 0x00, 0x00}));
    // Zoom's 13 bytes end at the last field, 128 = 0x80, with no padding byte, unlike the 14-byte
    // move packet.
    EXPECT_EQ(built(UIBC_ZOOM, "5,10,20,1,128"),
              (Bytes{0x00, 0x00, 0x00, 0x0D, 0x05, 0x00, 0x06, 0x00, 0x0A, 0x00, 0x14, 0x01, 0x80}));
    EXPECT_EQ(built(UIBC_ROTATE, "8,3,64"), (Bytes{0x00, 0x00, 0x00, 0x09, 0x08, 0x00, 0x02, 0x03, 0x40}));

    // Malformed or oversized texts build nothing.
    UibcMessage msg;
    // Every rejected text makes buildUibcMessage return -1.
    EXPECT_EQ(buildUibcMessage(UIBC_MOVE, nullptr, &msg), -1);
    EXPECT_EQ(buildUibcMessage(UIBC_MOVE, "2,2,0,1,2", &msg), -1) << "fewer pointers than counted";
    EXPECT_EQ(buildUibcMessage(UIBC_MOVE, "2,11,0,1,2", &msg), -1) << "more than ten pointers";
    EXPECT_EQ(buildUibcMessage(UIBC_KEY_UP, "4,12345678,0", &msg), -1) << "a token of 8 characters";
}

TEST(Uibc, HidcPacketsAreEvenAndCarryTheUsage)
{
    uint8_t out[64];
    const char report[6] = {1, 2, 3, 4, 5, 6};
    // The head is 9 bytes: byte 5 is the device type and byte 6 is 0 for a report and 1 for a
    // descriptor. Bytes 7 and 8 give the payload length. 9 + 5 = 14 is already even.
    EXPECT_EQ(buildHidcPacket(UIBC_HID_MOUSE, UIBC_HID_REPORT, report, 5, out, sizeof out), 14);
    EXPECT_EQ(Bytes(out, out + 14), (Bytes{0x00, 0x01, 0x00, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}));
    // 9 + 6 = 15 is padded with one zero byte to 16, and byte 3 says 0x10.
    EXPECT_EQ(buildHidcPacket(UIBC_HID_KEYBOARD, UIBC_HID_DESCRIPTOR, report, 6, out, sizeof out), 16);
    EXPECT_EQ(Bytes(out, out + 16),
              (Bytes{0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x01, 0x00, 0x06, 1, 2, 3, 4, 5, 6, 0x00}));
    EXPECT_EQ(buildHidcPacket(9, UIBC_HID_REPORT, report, 1, out, sizeof out), 10);
    EXPECT_EQ(out[5], UIBC_HID_KEYBOARD) << "an unknown device type is sent as 0";
    // 9 + 60 = 69 bytes do not fit the 64-byte buffer.
    EXPECT_EQ(buildHidcPacket(UIBC_HID_MOUSE, UIBC_HID_REPORT, report, 60, out, sizeof out), -1) << "no room";
}

// The source's UIBC port on loopback.
class UibcChannel : public ::testing::Test {
protected:
    // The port is left 0, so the kernel picks a free one. getsockname reads it back into
    // uibc_port, which is where uibc_init connects. With media_num at 1, input is forwarded.
    void SetUp() override
    {
        ctx_ = std::make_shared<CMirrorCtrl>();
        ctx_->media_num = 1;
        spMirrorCtrlPtr = ctx_;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        peer_ = std::make_shared<CP2pDevice>();
        snprintf(peer_->ip, sizeof peer_->ip, "127.0.0.1");
        peer_->uibc_port = ntohs(addr.sin_port);
        snprintf(peer_->generic_cap_list, sizeof peer_->generic_cap_list, "Keyboard, Mouse, SingleTouch");
    }

    // The back channel opened with the source's input categories and HIDC devices.
    void connect(const char* categories, const char* hidc = "none")
    {
        snprintf(peer_->input_category_list, sizeof peer_->input_category_list, "%s", categories);
        snprintf(peer_->hidc_cap_list, sizeof peer_->hidc_cap_list, "%s", hidc);
        // uibc_init can return before accept runs, because the listen backlog holds the sink's
        // connection.
        ASSERT_EQ(uibc_init(peer_, 50), 0);
        source_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(source_, 0);
    }

    void TearDown() override
    {
        uibc_deinit(peer_);
        close(source_);
        close(listener_);
        spMirrorCtrlPtr.reset();
    }

    // The next `n` bytes the source receives.
    Bytes receive(size_t n)
    {
        Bytes bytes;
        while (bytes.size() < n) {
            pollfd pfd = {source_, POLLIN, 0};
            if (poll(&pfd, 1, 10000) <= 0) break;
            uint8_t buf[256];
            // The read is capped at the bytes still wanted, so a later packet is never taken
            // early. On a timeout or end of stream the result comes back short, and the comparison
            // fails.
            ssize_t got = recv(source_, buf, std::min(sizeof buf, n - bytes.size()), 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), buf, buf + got);
        }
        return bytes;
    }

    std::shared_ptr<CMirrorCtrl> ctx_;
    int listener_ = -1;
    int source_ = -1;
    std::shared_ptr<CP2pDevice> peer_;
};

TEST_F(UibcChannel, InputReachesTheSourceWhileItIsAloneOnTheScreen)
{
    connect("GENERIC");
    if (HasFatalFailure()) return;
    // SingleTouch only: the second pointer is not sent.
    const int xs[] = {100, 300};
    const int ys[] = {200, 400};
    // Only SingleTouch is offered, so just (100, 200) goes out. Byte 4 here is 0x00, where built()
    // puts the text's first field.
    EXPECT_EQ(mouse_click(peer_, 1, 2, xs, ys), 0);
    EXPECT_EQ(receive(14), (Bytes{0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x64, 0x00, 0xC8, 0x00}));

    // With two sources shown nothing goes back.
    ctx_->media_num = 2;
    EXPECT_EQ(keyboard_click(peer_, 1, 0x41, 0x41), 0);
    ctx_->media_num = 1;
    // The first packet the source sees is this key-up (byte 4 is 0x04, as KEY_UP texts begin with
    // 4). That shows the press made while two sources were shown sent nothing.
    EXPECT_EQ(keyboard_click(peer_, 0, 0x41, 0x41), 0);
    EXPECT_EQ(receive(12), (Bytes{0x00, 0x00, 0x00, 0x0C, 0x04, 0x00, 0x05, 0x00, 0x00, 0x41, 0x00, 0x41}));

    // The channel stopped: the source sees its end.
    uibc_deinit(peer_);
    // After deinit the descriptor is -1, the source reads end of stream, and further input returns
    // a negative value.
    EXPECT_EQ(peer_->uibc_fd.load(), -1);
    char byte;
    EXPECT_LE(recv(source_, &byte, 1, 0), 0);
    EXPECT_LT(keyboard_click(peer_, 1, 0x41, 0x41), 0);
}

// The HIDC reader with no hidraw device says nothing while it looks for
// one; a device that is none of the source's is looked at once, and again
// only when input devices were plugged; a mouse then sends its descriptor.
TEST_F(UibcChannel, HidcReaderLogsOnlyTheDevicesItOpened)
{
    TempDir root;
    ScopedEnv box_root("BOX_ROOT", root.path());
    std::filesystem::create_directories(root.path("dev"));
    // Each fake device is a hidraw node under BOX_ROOT/dev, and the reader's stdout logs which
    // numbers it opened.
    auto plug = [&](int n, std::vector<uint8_t> descriptor) {
        FakeDeviceInfo info;
        info.name = "hid" + std::to_string(n);
        info.bus = 3;
        info.descriptor = std::move(descriptor);
        return std::make_unique<FakeInputDevice>(root.path("dev/hidraw" + std::to_string(n)), info);
    };
    testing::internal::CaptureStdout();
    connect("GENERIC, HIDC", "Mouse");
    // A failed connect must still end the stdout capture before returning.
    if (HasFatalFailure()) {
        testing::internal::GetCapturedStdout();
        return;
    }
    // Five of its rounds with nothing to open.
    std::this_thread::sleep_for(500ms);

    // A keyboard, which this source does not take: opened once, and not again
    // while it has had five more rounds.
    std::unique_ptr<FakeInputDevice> keyboard = plug(1, {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0});
    ASSERT_TRUE(keyboard->ok());
    EXPECT_TRUE(wait_until([&] { return keyboard->open_count() == 1 && keyboard->opened() == 0; }, 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(keyboard->open_count(), 1);

    // A mouse, then input capture opens new devices: both are looked at again.
    const Bytes mouse_descriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0};
    std::unique_ptr<FakeInputDevice> mouse = plug(2, mouse_descriptor);
    ASSERT_TRUE(mouse->ok());
    // Setting this flag makes the reader look at every device again, so the keyboard reaches an
    // open count of 2.
    ctx_->input_devices_changed = 1;
    // HIDC, mouse, descriptor: 9 bytes of head and the 7 bytes (16, even).
    Bytes expected = {0x00, 0x01, 0x00, 0x10, 0x01, 0x01, 0x01, 0x00, 0x07};
    expected.insert(expected.end(), mouse_descriptor.begin(), mouse_descriptor.end());
    EXPECT_EQ(receive(16), expected);
    EXPECT_TRUE(wait_until([&] { return keyboard->open_count() == 2; }, 30s));
    uibc_deinit(peer_);

    const std::string out = testing::internal::GetCapturedStdout();
    // The search restarts one character after each match, so every occurrence of the line is
    // counted.
    auto times = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    };
    // No hidraw0 node is ever created, so no open of it may be logged.
    EXPECT_EQ(times("open hidraw num 0"), 0u) << out;
    EXPECT_EQ(times("open hidraw num 1"), 1u) << out;
    EXPECT_EQ(times("open hidraw num 2"), 1u) << out;
}

// No uibc_port is set, and uibc_init returns -1 with the descriptor still -1.
TEST(Uibc, NoPortAnnouncedFailsAfterItsAttempts)
{
    auto peer = std::make_shared<CP2pDevice>();
    snprintf(peer->ip, sizeof peer->ip, "127.0.0.1");
    EXPECT_EQ(uibc_init(peer, 10), -1);
    EXPECT_EQ(peer->uibc_fd.load(), -1);
}

} // namespace
