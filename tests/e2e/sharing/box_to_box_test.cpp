// Two boxes on one wire, each in its own namespaces: box A shares its
// screen as a multishow sender, box B shows it as a multishow receiver,
// through the multicast library (type 0) or the unicast one (type 1). A test
// sender casts a clip with a tone to A: B's screen shows A's screen (ffmpeg's
// PSNR of the two), B plays the tone, B goes back to its home picture when
// the sender stops and again when A itself stops, with no decoder thread or
// buffer left. The unicast receiver knows A as another box sending over TCP,
// lists it on its moderator page and refuses senders of its own access
// point's network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/alsa_file_output.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
#include "e2e/msgsrv/sender_peer.h"
#include "home_picture.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

constexpr int kFps = 10;
constexpr int kSeconds = 150; // longer than any phase of a test
constexpr int kToneHz = 1000;
constexpr int kRate = 44100;

// ffmpeg's PSNR of two screens of the same size; -1 when it cannot tell.
double psnr(const VirtualScreen& a, const VirtualScreen& b, const TempDir& dir)
{
    if (a.width == 0 || a.width != b.width || a.height != b.height || a.stride != b.stride) return -1;
    const std::string size = std::to_string(a.stride / 4) + "x" + std::to_string(a.height);
    const std::string fa = dir.write("a.raw", std::string(a.pixels.begin(), a.pixels.end()));
    const std::string fb = dir.write("b.raw", std::string(b.pixels.begin(), b.pixels.end()));
    ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s",
                                  size, "-i", fa, "-f", "rawvideo", "-pix_fmt", "bgr0", "-s", size, "-i", fb,
                                  "-lavfi", "psnr", "-f", "null", "-"});
    std::vector<std::string> m = text_match::search(run.err, "average:([0-9.]+|inf)");
    if (m.empty()) return -1;
    return m[1] == "inf" ? 100.0 : std::atof(m[1].c_str());
}

// The frequency of the tone in the last second of a played file (16-bit
// stereo at 44.1 kHz), from the left channel's rising zero crossings; 0
// while less than a second of sound was played.
double played_frequency(const std::string& file)
{
    const std::string played = TempDir::read_file(file);
    const size_t second = kRate * 4;
    if (played.size() < second) return 0;
    const size_t from = (played.size() - second) / 4 * 4;
    int rising = 0, loud = 0;
    int16_t last = 0;
    for (size_t at = from; at + 4 <= played.size(); at += 4) {
        int16_t left = 0;
        memcpy(&left, played.data() + at, 2);
        if (last < 0 && left >= 0) ++rising;
        if (std::abs(left) > 100) ++loud; // the box plays at its volume, well below full
        last = left;
    }
    return loud > kRate / 4 ? rising : 0;
}

// A screen of one colour.
bool plain(const VirtualScreen& s)
{
    if (s.pixels.size() < 4) return true;
    for (size_t at = 4; at + 4 <= s.pixels.size(); at += 4)
        if (memcmp(s.pixels.data() + at, s.pixels.data(), 3) != 0) return false;
    return true;
}

class BoxToBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        if (!installed("nsenter")) GTEST_SKIP() << "nsenter is needed";
        // A still picture with detail (colour bars) and a tone, for longer than the test.
        clip_ = dir_.path("bars.h264");
        ASSERT_TRUE(make_stream(clip_, "h264", "smptehdbars=s=320x180:r=" + std::to_string(kFps), kFps * kSeconds, kFps,
                                {"-preset", "ultrafast"}));
        tone_ = dir_.path("tone.raw");
        ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(kToneHz) + ":sample_rate=" + std::to_string(kRate) +
                                   ":duration=" + std::to_string(kSeconds),
                               "-ac", "2", "-f", "s16le", "-y", tone_})
                      .status,
                  0);
    }

    // Box A (the sender, link end 0) and box B (the receiver, end 1) of a multishow type.
    void start_boxes(int type, const std::string& address_a, const std::string& address_b,
                     std::vector<std::string> links_b = {})
    {
        link_ = std::make_unique<BoxLink>(address_a, address_b);
        std::string why;
        ASSERT_TRUE(link_->ready(&why)) << why;
        for (int end = 0; end < 2; ++end) {
            roots_[end] = std::make_unique<TestRoot>();
            TestRoot& root = *roots_[end];
            root.set_setting("multishow", "multishow_on", "1");
            root.set_setting("multishow", "multishow_type", std::to_string(type).c_str());
            root.set_setting("multishow", "multishow_mode", end == 0 ? "1" : "0");
            alsa_file_output::write_config(root.dir());
            NamespaceOptions options;
            options.links = end == 0 ? std::vector<std::string>{} : links_b;
            options.network_of = link_->holder(end);
            options.environment = {"ALSA_CONFIG_PATH=" + alsa_file_output::config_path(root.dir())};
            boxes_[end] = std::make_unique<BoxProcess>(root, options);
        }
        ASSERT_TRUE(wait_listening(a())) << a().output();
        ASSERT_TRUE(home_shown(b(), 60s)) << b().output();
    }

    BoxProcess& a() { return *boxes_[0]; }
    BoxProcess& b() { return *boxes_[1]; }
    TestRoot& root_b() { return *roots_[1]; }
    std::string outputs() { return "\n--- A ---\n" + a().output() + "\n--- B ---\n" + b().output(); }

    bool screen(int end, VirtualScreen& s) { return read_virtual_screen(roots_[end]->path("/tmp/vdrm/screen"), s) == 0; }

    bool home_shown(BoxProcess& box, std::chrono::milliseconds timeout)
    {
        const int end = &box == boxes_[0].get() ? 0 : 1;
        VirtualScreen s;
        return wait_until([&] { return screen(end, s) && home_picture_shown(s); }, timeout);
    }

    // The test sender casting the clip and the tone to A.
    std::unique_ptr<Program> cast_to_a()
    {
        auto sender = std::make_unique<Program>(sender_command(
            a(), {"--name", "lecturer", "--cap", "3,1,7", "--heartbeat", "2", "--fps", std::to_string(kFps), "--video",
                  clip_, "--audio", tone_, "--rate", std::to_string(kRate), "hello", "vstart", "astart", "media"}));
        return sender;
    }

    // B shows what A shows: a PSNR of at least 30 dB between their screens,
    // while A shows the clip (not its home picture, nor a plain screen
    // waiting for the first picture).
    void expect_b_shows_a(const Program& sender)
    {
        VirtualScreen sa, sb;
        double last = -1;
        const bool same = wait_until(
            [&] {
                if (!screen(0, sa) || home_picture_shown(sa) || plain(sa) || !screen(1, sb)) return false;
                last = psnr(sa, sb, dir_);
                return last >= 30.0;
            },
            120s);
        EXPECT_TRUE(same) << "PSNR " << last << "\n" << sender.out() << sender.err() << outputs();
    }

    void expect_b_plays_the_tone()
    {
        const std::string played = alsa_file_output::hdmi_file(root_b().dir());
        double hz = 0;
        const bool heard = wait_until(
            [&] {
                hz = played_frequency(played);
                return std::abs(hz - kToneHz) < kToneHz * 0.02;
            },
            60s);
        EXPECT_TRUE(heard) << hz << " Hz played; A played "
                           << TempDir::read_file(alsa_file_output::hdmi_file(roots_[0]->dir())).size() << " bytes, B "
                           << TempDir::read_file(played).size() << outputs();
    }

    // A ends: B's source ends with it, its decoder thread and buffers gone.
    void expect_a_gone_leaves_b_clean()
    {
        ASSERT_TRUE(a().signal(SIGKILL));
        EXPECT_TRUE(home_shown(b(), 60s)) << outputs();
        const auto decoder_threads = [&] {
            int n = 0;
            for (const std::string& t : b().thread_names()) n += t.rfind("decthread", 0) == 0;
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return decoder_threads() == 0 && b().descriptors_to("/memfd:mpp-buffer") == 0; },
                               30s))
            << decoder_threads() << " decoder threads, " << b().descriptors_to("/memfd:mpp-buffer")
            << " decoder buffers" << outputs();
    }

    TempDir dir_;
    std::string clip_, tone_;
    std::unique_ptr<BoxLink> link_;
    std::unique_ptr<TestRoot> roots_[2];
    std::unique_ptr<BoxProcess> boxes_[2];
};

TEST_F(BoxToBox, MulticastCarriesTheScreenAndTheSoundUntilTheSenderAndThenTheBoxStop)
{
    start_boxes(0, "192.168.1.10/24", "192.168.1.11/24");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(b().descriptors_to("/memfd:mpp-buffer"), 0) << "B decodes nothing yet";

    std::unique_ptr<Program> sender = cast_to_a();
    expect_b_shows_a(*sender);
    expect_b_plays_the_tone();
    EXPECT_NE(b().output().find("multicast: following 192.168.1.10:"), std::string::npos) << outputs();

    // The sender leaves A: both boxes go home.
    sender.reset();
    EXPECT_TRUE(home_shown(a(), 60s)) << outputs();
    EXPECT_TRUE(home_shown(b(), 60s)) << outputs();

    sender = cast_to_a();
    expect_b_shows_a(*sender);
    expect_a_gone_leaves_b_clean();
}

// A suite of its own, so that each type runs as a test of its own.
class BoxToBoxUnicast : public BoxToBox {};

TEST_F(BoxToBoxUnicast, CarriesTheScreenAndTheSoundOverTheSendersConnection)
{
    // A on its own access point's address, B on that network; B's own
    // access point (a multishow receiver of this type) is 192.168.120.1.
    start_boxes(1, "192.168.118.1/24", "192.168.118.20/24", {"wlan0,ip=192.168.120.1/24"});
    ASSERT_FALSE(HasFatalFailure());

    std::unique_ptr<Program> sender = cast_to_a();
    expect_b_shows_a(*sender);
    expect_b_plays_the_tone();
    // B knows A as another box sending over TCP, and lists it.
    EXPECT_NE(b().output().find(" is multishow uni"), std::string::npos) << outputs();
    const std::string reply =
        run_program(b().in_network({"curl", "-s", "--max-time", "30",
                                    "http://127.0.0.1/do?action=login&username=admin&password=admin"}))
            .out;
    const std::vector<std::string> m = text_match::search(reply, "\"sessionId\":\"([0-9A-F]{32})\"");
    ASSERT_FALSE(m.empty()) << reply;
    const std::string cookie = "username=admin; sessionid=" + m[1];
    std::string list;
    EXPECT_TRUE(wait_until(
        [&] {
            list = run_program(b().in_network({"curl", "-s", "--max-time", "30", "-b", cookie,
                                               "http://127.0.0.1/do?section=compere_mode&action=read"}))
                       .out;
            return list.find("\"conn_ip\":\t\"192.168.118.1\"") != std::string::npos;
        },
        60s))
        << list;
    EXPECT_NE(list.find("\"conn_name\":\t\"Multicast Linux Server"), std::string::npos) << list;

    sender.reset();
    EXPECT_TRUE(home_shown(b(), 60s)) << outputs();
    sender = cast_to_a();
    expect_b_shows_a(*sender);
    expect_a_gone_leaves_b_clean();

    // With A gone: a sender from B's access point's network is refused, one
    // from the network A was on is taken.
    ProgramRun refused = run_sender(b(), {"--host", "192.168.120.1", "greet", "wait-close:20"});
    EXPECT_NE(refused.out.find("closed after"), std::string::npos) << refused.out << refused.err << outputs();
    ProgramRun taken = run_sender(b(), {"--host", "192.168.118.20", "greet", "recv:1", "close"});
    EXPECT_NE(taken.out.find("recv 0000000c99"), std::string::npos) << taken.out << taken.err << outputs();
}

} // namespace
