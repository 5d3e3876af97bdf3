/*
 * Tests the functions exported to other libraries, each run against a CMirrorCtrl installed as the
 * global context. Display and service hooks stand in for the capture hardware and the AirPlay
 * receiver. The cases cover the mirroring status computed from a table of context fields, volume
 * clamping, the play-end semaphore, dongle id matching, the player socket link and the log
 * callbacks. PlayerLink adds a bound datagram socket under a temporary root named by BOX_ROOT and
 * reads back the records sent to it.
 */
#include "services/exported.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"

namespace {

class Exported : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
    }
    void TearDown() override
    {
        spMirrorCtrlPtr.reset();
        // Hooks such as the volume lambda capture test locals by reference, so both hook sets are
        // reset before those locals go out of scope.
        display_hooks() = DisplayHooks{};
        service_hooks() = ServiceHooks{};
    }
    std::shared_ptr<CMirrorCtrl> ctx_;
};

TEST_F(Exported, MirroringStatusOnATableOfStates)
{
    struct Case {
        const char* what;
        int media_num, multishow_on, multishow_mode, loop_on;
        bool capture_shows; // the capture exists, its signal is stable and its state 0
        int expected;
    } cases[] = {
        {"nothing", 0, 0, 0, 1, false, 0},
        {"a source shown", 2, 0, 0, 0, false, 1},
        {"a source on a multishow receiver", 1, 1, 0, 1, false, 1},
        {"HDMI input looped through", 0, 0, 0, 1, true, 1},
        {"HDMI input on a multishow sender", 0, 1, 1, 1, true, 1},
        {"HDMI input, loop-through off", 0, 0, 0, 0, true, 0},
        {"HDMI input on a multishow receiver", 0, 1, 0, 1, true, 0},
        {"HDMI input on another multishow role", 0, 1, 2, 1, true, 0},
        {"no capture signal", 0, 0, 0, 1, false, 0},
    };
    // Each row sets every field the status reads, so no row depends on the row before it. Per the
    // table, any media_num above 0 gives 1. HDMI input counts only with a capture signal and
    // loop-through on, and then only when multishow is off or multishow_mode is 1.
    for (const Case& c : cases) {
        ctx_->media_num = c.media_num;
        ctx_->multishow_on = c.multishow_on;
        ctx_->multishow_mode = c.multishow_mode;
        ctx_->hdmi_loop_on = static_cast<uint8_t>(c.loop_on);
        bool shows = c.capture_shows;
        display_hooks().hdmi_in_signal = [shows] { return shows; };
        EXPECT_EQ(get_mirroring_status(), c.expected) << c.what;
        EXPECT_EQ(getMediaNum(), c.media_num) << c.what;
    }
    // Without the capture part at all.
    display_hooks().hdmi_in_signal = nullptr;
    ctx_->media_num = 0;
    // A null hdmi_in_signal hook must be treated as "no capture", not called.
    EXPECT_EQ(get_mirroring_status(), 0);
}

TEST_F(Exported, AirplayVolumeIsZeroWithoutAReceiverOrWhenNegative)
{
    // With no airplay_volume hook the result is 0. With one, negative and zero values both give 0,
    // and a positive value such as 37 passes through.
    EXPECT_EQ(getAirplayVol(), 0);
    int volume = -30;
    service_hooks().airplay_volume = [&] { return volume; };
    EXPECT_EQ(getAirplayVol(), 0);
    volume = 0;
    EXPECT_EQ(getAirplayVol(), 0);
    volume = 37;
    EXPECT_EQ(getAirplayVol(), 37);
}

TEST_F(Exported, PlayEndPostsTheSemaphore)
{
    // Each call posts play_end_sem once and returns 0; the test expects the fresh context's
    // semaphore to read 2 after two calls.
    EXPECT_EQ(play_end_cb(nullptr), 0);
    EXPECT_EQ(play_end_cb(nullptr), 0);
    int value = -1;
    sem_getvalue(&ctx_->play_end_sem, &value);
    EXPECT_EQ(value, 2);
}

TEST(Dongles, VendorAndProductMustComeFromOneEntry)
{
    struct Case {
        uint16_t vendor, product;
        int expected;
    } cases[] = {{0x15A2, 0xBD82, 1}, {0x2207, 0xBD93, 1}, {0x2207, 0xBD99, 1}, {0x2207, 0xBD82, 0},
                 {0x15A2, 0xBD93, 0}, {0x2207, 0xBD9A, 0}, {0x0000, 0x0000, 0}};
    // Both ids must come from the same entry: 0x2207 and 0xBD82 each appear in some entry, yet
    // together they are rejected.
    for (const Case& c : cases) EXPECT_EQ(VidPidChk(c.vendor, c.product), c.expected) << std::hex << c.vendor << ":" << c.product;
}

TEST(Dongles, TextFormFoundByTableOrder)
{
    const char* both = "add@/devices/usb1/1-1/2207:BD99.0003/hidraw and 15A2:BD82.0001";
    // Both pairs appear in the text, and 2207:BD99 comes first, but the 15A2:BD82 pointer is
    // returned. The search therefore follows the table's order, not the text's.
    EXPECT_EQ(UeventStrVidPid(both), strstr(both, "15A2:BD82"));
    const char* one = "PRODUCT=x HID_ID=0003:2207:BD95";
    EXPECT_EQ(UeventStrVidPid(one), one + strlen("PRODUCT=x HID_ID=0003:"));
    // Matching is case-sensitive, so lowercase hex finds nothing; a null string returns null
    // instead of being read.
    EXPECT_EQ(UeventStrVidPid("2207:bd95 lower case"), nullptr);
    EXPECT_EQ(UeventStrVidPid(nullptr), nullptr);
}

TEST(KeptForLibraries, RecordNothing)
{
    close_audio_file();
    uint8_t data[4] = {};
    // Both writers refuse data with -1, and closing with no file open is harmless.
    EXPECT_EQ(write_audio_to_file(data, 4), -1);
    EXPECT_EQ(write_stream_file(data, 4), -1);
}

// The external player's end of the link: a datagram socket at the
// player's address under the root.
class PlayerLink : public Exported {
protected:
    void SetUp() override
    {
        Exported::SetUp();
        // Non-blocking, so received() returns "" straight away when nothing was sent instead of
        // hanging.
        player_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = root_.path("tmp/client.sock");
        // Writing a file under tmp makes sure the directory exists before bind creates the socket
        // there.
        root_.write("tmp/.keep", "");
        // addr is zeroed, and copying at most sizeof - 1 bytes keeps sun_path null-terminated.
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(player_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        box_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An unbound sending socket, placed where notify_ruzirezo looks for the player link.
        ctx_->player_socks[0] = box_;
    }
    void TearDown() override
    {
        close(player_);
        close(box_);
        Exported::TearDown();
    }
    // The record the player got, or "" when none came.
    std::string received()
    {
        int32_t record[3];
        // The buffer holds 12 bytes, one int32 more than a record, so a datagram of the wrong size
        // shows up as "length N" instead of being cut silently to 8.
        ssize_t got = recv(player_, record, sizeof(record), 0);
        if (got < 0) return "";
        if (got != 8) return "length " + std::to_string(got);
        return std::to_string(record[0]) + " " + std::to_string(record[1]);
    }
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    int player_ = -1, box_ = -1;
};

TEST_F(PlayerLink, CommandsTenToSeventeenReachThePlayerWhilePlaying)
{
    ctx_->local_playing = 1;
    // The return value is the number of bytes sent: one 8-byte record of two int32 values, the
    // command and its argument.
    EXPECT_EQ(notify_ruzirezo(14, 0), 8);
    EXPECT_EQ(received(), "14 0");
    EXPECT_EQ(notify_ruzirezo(17, 125), 8);
    EXPECT_EQ(received(), "17 125");
    EXPECT_EQ(notify_ruzirezo(10, -1), 8);
    EXPECT_EQ(received(), "10 -1");
    // Commands outside 10..17 return -1 and send nothing; -14 checks that the sign is not dropped.
    for (int outside : {9, 18, 0, -14}) {
        EXPECT_EQ(notify_ruzirezo(outside, 0), -1) << outside;
        EXPECT_EQ(received(), "") << outside;
    }
}

TEST_F(PlayerLink, NothingIsSentWithoutPlaybackOrSocket)
{
    // With neither local_playing nor url_playing set, nothing is sent even though the socket is
    // there.
    EXPECT_EQ(notify_ruzirezo(14, 0), -1);
    EXPECT_EQ(received(), "");
    ctx_->url_playing = 1; // AirPlay URL playback counts too
    EXPECT_EQ(notify_ruzirezo(15, 0), 8);
    EXPECT_EQ(received(), "15 0");
    // A descriptor of 0 counts as no socket.
    ctx_->player_socks[0] = 0;
    EXPECT_EQ(notify_ruzirezo(15, 0), -1);
    EXPECT_EQ(received(), "");
}

// What a log hook writes to the log, each line as a console would show it.
std::string printed_by(const std::function<void()>& log)
{
    // Every line from DEBUG up is captured while log() runs and is returned as one string.
    LogCapture capture(Logger::DEBUG, LogCapture::kEveryLine);
    log();
    return capture.messages();
}

TEST(LogHooks, CastingLibraryLinesUpToLevelFive)
{
    EXPECT_EQ(printed_by([] { OnLogCallback(5, "group %s port %d", "224.0.8.8", 5000); }),
              "VqMulti::group 224.0.8.8 port 5000\n");
    EXPECT_EQ(printed_by([] { OnLogCallback(0, "%s", "start"); }), "VqMulti::start\n");
    // Levels 0 to 5 pass with the VqMulti:: prefix; level 6 is dropped.
    EXPECT_EQ(printed_by([] { OnLogCallback(6, "%s", "verbose"); }), "");
    // A longer message is cut to 1023 characters.
    std::string long_text(1500, 'x');
    // 1500 characters are cut to 1023, and then a newline is added.
    EXPECT_EQ(printed_by([&] { OnLogCallback(1, "%s", long_text.c_str()); }),
              "VqMulti::" + std::string(1023, 'x') + "\n");
    // A sending box's name, with a terminal's escape and a line of its own.
    EXPECT_EQ(printed_by([] { OnLogCallback(2, "sender %s\n", "Room\x1b[2J\nFORGED"); }),
              "VqMulti::sender Room\\x1b[2J\\x0aFORGED\n");
}

TEST(LogHooks, FecLinesAtEveryLevelEachALine)
{
    // Level 9 is still printed; a trailing newline is not doubled, and a missing one is added.
    EXPECT_EQ(printed_by([] { fec_log_callback(9, "frame %d lost\n", 12); }), "fec_log: frame 12 lost\n");
    EXPECT_EQ(printed_by([] { fec_log_callback(0, "%s", "no newline"); }), "fec_log: no newline\n");
    std::string long_text(1500, 'y');
    EXPECT_EQ(printed_by([&] { fec_log_callback(1, "%s", long_text.c_str()); }),
              "fec_log: " + std::string(1023, 'y') + "\n");
}

} // namespace
