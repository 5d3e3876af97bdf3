// The Miracast road of the running box, end to end. A stand-in P2P
// supplicant on the control socket brings a Wi-Fi Display source into a
// group, which the box either owns (the source's address then comes from
// the box's neighbour table) or joins as a client (the address then comes
// from the DHCP client's "server" line). The source (tools/wfd_source, on
// the far end of a link) leads the session set-up over RTSP, and ffmpeg
// sends its stream: H.264 colour bars and a 1 kHz tone in AAC at 48 kHz,
// in MPEG-TS over RTP. The box must answer M1 to M7 with the bytes of its
// protocol, show the bars full screen, play the tone at its pitch, send the
// local mouse back to the source over the input back channel (as generic
// input, or as a USB mouse's HID reports), and show its home picture again
// once the source tears the session down.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/alsa_file_output.h"
#include "common/hid_descriptors.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "common/tone_pitch.h"
#include "drm/virtual_screen.h"
#include "home_picture.h"
#include "input/fake_device.h"
#include "screen_psnr.h"
#include "unit/miracast/fake_supplicant.h"

using namespace e2e;

namespace {

// The source's P2P device address, and its interface address (the fifth
// octet's top bit set), which its end of the link carries.
constexpr const char* kSourceDevice = "02:11:22:33:44:55";
constexpr const char* kSourceInterface = "02:11:22:33:c4:55";
constexpr const char* kGroupInterface = "p2p-p2p0-0";
constexpr const char* kUibcPort = "7239";
constexpr int kToneHz = 1000;
constexpr int kPlayedRate = 44100;
constexpr size_t kPlayedSecond = kPlayedRate * 4; // 16-bit stereo

// The sink's first RTP port (its pool starts at 55000) and the messages of
// the set-up, as the sink's protocol words them, with the source's CSeq
// numbers: M1 1, M3 2, M4 3, M5 4. The sink's own requests repeat the CSeq
// of the last request it received.
std::vector<std::string> set_up_messages(const std::string& source_ip)
{
    const std::string url = "rtsp://" + source_ip + "/wfd1.0/streamid=0";
    // No source shown yet: CEA 0x29c0, VESA 0x10e8a28a, HH 0x1fff.
    const std::string capabilities =
        "wfd_video_formats: 00 00 03 10 000029c0 10e8a28a 00001fff 00 0000 0000 10 none none\r\n"
        "wfd_audio_codecs: LPCM 00000003 00, AAC 00000001 00\r\n"
        "wfd_client_rtp_ports: RTP/AVP/UDP;unicast 55000 0 mode=play\r\n"
        "wfd_uibc_capability: input_category_list=GENERIC, HIDC;generic_cap_list=Keyboard, Mouse, SingleTouch, "
        "MultiTouch;hidc_cap_list=Keyboard/USB, Mouse/USB, SingleTouch/USB, MultiTouch/USB;port=none\r\n";
    return {
        "RTSP/1.0 200 OK\r\nPublic: org.wfa.wfd1.0, GET_PARAMETER, SET_PARAMETER\r\nCSeq: 1\r\n\r\n",
        "OPTIONS * RTSP/1.0\r\nRequire: org.wfa.wfd1.0\r\nCSeq: 1\r\n\r\n",
        "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(capabilities.size()) +
            "\r\nContent-Type: text/parameters\r\nCSeq: 2\r\n\r\n" + capabilities,
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n",
        "SETUP " + url + " RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;client_port=55000\r\nCSeq: 4\r\n\r\n",
        "PLAY " + url + " RTSP/1.0\r\nSession: 6B8B4567\r\nCSeq: 4\r\n\r\n",
    };
}

// A message as wfd_source prints it.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char two[4];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += (out.empty() ? "" : " ") + std::string(two);
    }
    return out;
}

input_event ev(int type, int code, int value) { return input_record(type, code, value); }
input_event syn() { return ev(EV_SYN, SYN_REPORT, 0); }

class MiracastRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        if (!installed("nsenter")) GTEST_SKIP() << "nsenter is needed";
        // Two seconds, looped by the sender: bars at 5 frames a second with a
        // key frame each second, and the tone; the bars' picture beside it.
        clip_ = dir_.path("source.ts");
        const std::string picture = dir_.path("bars.rgb");
        ProgramRun made = run_program(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             "smptehdbars=s=1920x1080:r=5:d=2", "-f", "lavfi", "-i",
             "sine=frequency=" + std::to_string(kToneHz) + ":sample_rate=48000:d=2", "-map", "0:v", "-map",
             "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "5", "-pix_fmt", "yuv420p", "-c:a",
             "aac", "-ac", "2", "-ar", "48000", "-b:a", "128k", "-f", "mpegts", "-y", clip_, "-map", "0:v",
             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", picture});
        ASSERT_EQ(made.status, 0) << made.err;
        bars_ = TempDir::read_file(picture);
        ASSERT_EQ(bars_.size(), 1920u * 1080 * 3);
    }

    // The box on end 0 of a link at `box_ip`, the source on end 1 at
    // `source_ip` (both /24), offering the back channel of `uibc`. With
    // `announce` the source speaks to the box first, as a peer that joined
    // the box's group did; the box's neighbour table then lists it.
    void start(const std::string& box_ip, const std::string& source_ip, const std::string& uibc, bool announce,
               const std::vector<std::string>& source_options = {})
    {
        box_ip_ = box_ip;
        source_ip_ = source_ip;
        link_ = std::make_unique<BoxLink>(box_ip + "/24", source_ip + "/24");
        std::string why;
        ASSERT_TRUE(link_->ready(&why)) << why;
        ProgramRun mac = run_program(link_->in_network(1, {"ip", "link", "set", "eth0", "address", kSourceInterface}));
        ASSERT_EQ(mac.status, 0) << mac.err;

        root_ = std::make_unique<TestRoot>();
        root_->set_setting("mpp", "miracast_on", "1");
        alsa_file_output::write_config(root_->dir());
        std::filesystem::create_directories(root_->path("/dev/input"));
        // The group's DHCP server is recorded like the other system programs.
        std::filesystem::copy_file(root_->path("/bin/.stub"), root_->path("/bin/p2p_dnsmasq"));
        supplicant_ = std::make_unique<FakeSupplicant>(root_->path("/var/run/wpa_supplicant/p2p0"));
        ASSERT_TRUE(supplicant_->bound());

        NamespaceOptions options;
        options.links = {};
        options.network_of = link_->holder(0);
        options.environment = {"ALSA_CONFIG_PATH=" + alsa_file_output::config_path(root_->dir())};
        box_ = std::make_unique<BoxProcess>(*root_, options);
        ASSERT_TRUE(wait_until([&] { return supplicant_->count("P2P_LISTEN 31536000") > 0; }, 60s))
            << box_->output();

        std::vector<std::string> source = {WFD_SOURCE, "--bind", source_ip, "--uibc-port", kUibcPort,
                                           "--uibc-capability", uibc};
        if (announce) source.insert(source.end(), {"--announce", box_ip});
        source.insert(source.end(), source_options.begin(), source_options.end());
        source_ = std::make_unique<Program>(link_->in_network(1, source));
        ASSERT_TRUE(wait_until([&] { return said("listening") || !source_->running(); }, 30s)) << source_->err();
        ASSERT_TRUE(source_->running()) << source_->err();
    }

    // The source is found, asks to connect by push button and negotiates
    // the group with its GO intent; the box answers with its own.
    void negotiate(int intent, const std::string& answer)
    {
        const std::string name = " pri_dev_type=1-0050F204-1 name='Road Source' config_methods=0x188 dev_capab=0x25"
                                 " group_capab=0x0";
        supplicant_->event("P2P-DEVICE-FOUND " + std::string(kSourceInterface) + " p2p_dev_addr=" + kSourceDevice +
                           name + " wfd_dev_info=0x00111c440032 new=1");
        supplicant_->event("P2P-PROV-DISC-PBC-REQ " + std::string(kSourceDevice) + " p2p_dev_addr=" +
                           kSourceDevice + name);
        supplicant_->event("P2P-GO-NEG-REQUEST " + std::string(kSourceDevice) +
                           " dev_passwd_id=4 go_intent=" + std::to_string(intent));
        ASSERT_TRUE(supplicant_->wait_for("P2P_CONNECT " + std::string(kSourceDevice) + " pbc " + answer))
            << box_->output();
    }

    // The box owns the group: the source joins it, and the box finds its
    // address in its neighbour table.
    void join_owned_group()
    {
        negotiate(7, "go_intent=1");
        if (HasFatalFailure()) return;
        supplicant_->event("P2P-GO-NEG-SUCCESS role=GO freq=2437 ht40=0 peer_dev=" + std::string(kSourceDevice) +
                           " peer_iface=" + kSourceInterface + " wps_method=PBC");
        supplicant_->event("P2P-GROUP-STARTED " + std::string(kGroupInterface) +
                           " GO ssid=\"DIRECT-mb\" freq=2437 passphrase=\"road-pass\" go_dev_addr=02:00:00:00:b0:c5");
        EXPECT_TRUE(wait_until(
            [&] { return root_->ran("p2p_dnsmasq -C " + root_->path("/etc/p2p_dnsmasq.conf")); }, 30s))
            << box_->output();
        EXPECT_TRUE(root_->ran("ifconfig p2p-p2p0-0 192.168.100.1 netmask 255.255.255.0"));
        const std::string arp = "/proc/" + std::to_string(box_->host_pid()) + "/net/arp";
        ASSERT_TRUE(
            wait_until([&] { return TempDir::read_file(arp).find(kSourceInterface) != std::string::npos; }, 30s))
            << TempDir::read_file(arp);
        supplicant_->event("AP-STA-CONNECTED " + std::string(kSourceInterface) + " p2p_dev_addr=" + kSourceDevice);
    }

    // The source printed this line.
    bool said(const std::string& line) const
    {
        const std::vector<std::string> all = lines("");
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // The source's output lines that begin with `prefix`, without it.
    std::vector<std::string> lines(const std::string& prefix) const
    {
        std::vector<std::string> found;
        std::istringstream out(source_->out());
        for (std::string line; std::getline(out, line);)
            if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
        return found;
    }

    // The set-up is over (the source answered PLAY), with the sink's
    // messages as its protocol words them; then the stream starts.
    void expect_set_up_and_stream()
    {
        ASSERT_TRUE(wait_until([&] { return said("playing") || !source_->running(); }, 60s))
            << source_->out() << source_->err() << box_->output();
        std::vector<std::string> expected;
        for (const std::string& m : set_up_messages(source_ip_)) expected.push_back(escaped(m));
        std::vector<std::string> got = lines("sink ");
        got.resize(std::min(got.size(), expected.size()));
        EXPECT_EQ(got, expected) << box_->output();
        ASSERT_TRUE(said("rtp 55000")) << source_->out();

        // Each audio frame in a packet of its own, as a Wi-Fi Display source
        // sends them (not eight at once).
        stream_ = std::make_unique<Program>(
            link_->in_network(1, {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop",
                                  "-1", "-i", clip_, "-c", "copy", "-f", "rtp_mpegts", "-mpegts_muxer_options",
                                  "pes_payload_size=0", "rtp://" + box_ip_ + ":55000"}));
    }

    bool read_screen() { return read_virtual_screen(root_->path("/tmp/vdrm/screen"), screen_) == 0; }

    // The bars fill the screen, and the tone plays at 1 kHz: the 48 kHz
    // sound is played at the box's 44.1 kHz.
    void expect_picture_and_sound()
    {
        double last = 0;
        EXPECT_TRUE(wait_until(
            [&] { return read_screen() && !home_picture_shown(screen_) && (last = psnr(screen_, bars_)) >= 30; },
            60s))
            << "PSNR against the bars " << last << " dB\n" << stream_->err() << box_->output();

        // The last second once one and a half were played: the start of
        // playing is left out.
        const std::string played = alsa_file_output::hdmi_file(root_->dir());
        double pitch = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string sound = TempDir::read_file(played);
                if (sound.size() < kPlayedSecond * 3 / 2) return false;
                pitch = tone_pitch(sound.substr((sound.size() - kPlayedSecond) & ~size_t{3}), kPlayedRate);
                return pitch > 0;
            },
            60s))
            << TempDir::read_file(played).size() << " bytes played\n" << box_->output();
        EXPECT_NEAR(pitch, kToneHz, 15.0);
    }

    // The source tears the session down: the sink answers, the home picture
    // comes back and the sink closes the control connection.
    void expect_teardown()
    {
        ASSERT_EQ(kill(source_->pid(), SIGUSR1), 0);
        EXPECT_TRUE(wait_until([&] { return read_screen() && home_picture_shown(screen_); }, 30s)) << box_->output();
        EXPECT_TRUE(wait_until([&] { return said("closed"); }, 30s)) << source_->out() << box_->output();
        const std::vector<std::string> sink = lines("sink ");
        EXPECT_NE(std::find(sink.begin(), sink.end(), escaped("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n")), sink.end())
            << source_->out();
    }

    // The back channel's packets the source received, as hex.
    std::vector<std::string> uibc_packets(size_t at_least)
    {
        wait_until([&] { return lines("uibc ").size() >= at_least; }, 30s);
        return lines("uibc ");
    }

    TempDir dir_;
    std::string clip_, bars_;
    std::string box_ip_, source_ip_;
    std::unique_ptr<BoxLink> link_;
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<FakeSupplicant> supplicant_;
    std::unique_ptr<BoxProcess> box_;
    std::unique_ptr<Program> source_;
    std::unique_ptr<Program> stream_;
    VirtualScreen screen_;
};

using MiracastGroupOwner = MiracastRoad;
using MiracastClient = MiracastRoad;
using MiracastHostileSource = MiracastRoad;

// The box owns the group; a mouse plugged into it clicks at (1200, 300) of
// the full-screen source: x = 1200 x 32767 / 1920 = 20479 (0x4fff), y = 300
// x 32767 / 1080 = 9101 (0x238d), sent as generic input: left down (0) and
// up (1), one pointer with id 0, 14 bytes with the padding byte.
TEST_F(MiracastGroupOwner, SessionPictureSoundMouseAndTeardown)
{
    start("192.168.100.1", "192.168.100.2", "input_category_list=GENERIC;generic_cap_list=Mouse;hidc_cap_list=none",
          true);
    if (HasFatalFailure()) return;
    join_owned_group();
    if (HasFatalFailure()) return;

    expect_set_up_and_stream();
    if (HasFatalFailure()) return;
    expect_picture_and_sound();

    FakeDeviceInfo info;
    info.name = "Road Mouse";
    info.bus = BUS_USB;
    info.bits[EV_KEY] = {BTN_LEFT, BTN_RIGHT};
    info.bits[EV_REL] = {REL_X, REL_Y};
    FakeInputDevice mouse(root_->path("/dev/input/event4"), info);
    ASSERT_TRUE(mouse.ok());
    const std::string plugged = "add@/devices/platform/usb/usb1/1-1/1-1:1.0/input/input24/event4";
    ASSERT_TRUE(wait_until(
        [&] {
            run_program({SEND_UEVENT, "-r", root_->dir(), plugged, "SUBSYSTEM=input"}, 10s);
            return wait_until([&] { return mouse.grabbed(); }, 3s);
        },
        60s))
        << box_->output();
    ASSERT_TRUE(mouse.send_events({ev(EV_REL, REL_X, -5000), ev(EV_REL, REL_Y, -5000), syn(),
                                   ev(EV_REL, REL_X, 1200), ev(EV_REL, REL_Y, 300), syn(), ev(EV_KEY, BTN_LEFT, 1),
                                   syn(), ev(EV_KEY, BTN_LEFT, 0), syn()}));
    EXPECT_EQ(uibc_packets(2), (std::vector<std::string>{"00 00 00 0e 00 00 06 01 00 4f ff 23 8d 00",
                                                         "00 00 00 0e 01 00 06 01 00 4f ff 23 8d 00"}))
        << box_->output();

    expect_teardown();
}

// A request of the source as the sink reads it.
std::string set_parameter(int cseq, size_t body_size)
{
    return "SET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nContent-Type: text/parameters\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

// The numbers of the box's log lines that count what it did not show of
// the source's messages.
std::vector<uint64_t> bytes_not_shown(const std::string& log)
{
    // A log line: "... INFO  INCOMING: N more bytes not logged - file:line function".
    const std::string head = "INCOMING: ", tail = " more bytes not logged - ";
    std::vector<uint64_t> counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(head);
        if (at == std::string::npos) continue;
        const size_t digits = at + head.size();
        const size_t end = line.find_first_not_of("0123456789", digits);
        if (end == digits || end == std::string::npos || line.compare(end, tail.size(), tail) != 0) continue;
        counts.push_back(std::stoull(line.substr(digits, end - digits)));
    }
    return counts;
}

// Once it plays, the source sends what no real source does: a message whose
// text holds escape sequences and a bare line feed, one with a body of
// 8,000,000 bytes and one with a header line of 16,000,000 bytes. In the
// box's log the source's text has its control bytes written as \xHH, each
// message shows at most 2 KB and counts the rest, and 24 MB add less than
// 64 KB; the session then still answers the source's teardown.
TEST_F(MiracastHostileSource, LogShowsTheSourcesTextEscapedAndAtMostTwoKilobytesOfAMessage)
{
    constexpr size_t kBody = 8000000, kHeaderLine = 16000000, kShownPerMessage = 2048;
    const std::string forged = "wfd_video_formats: \x1b[31mred\x1b[0m\nFORGED-MC2 fake log line\r\n";
    const std::string flood =
        set_parameter(97, forged.size()) + forged + set_parameter(98, kBody) + std::string(kBody, 'B') +
        "GET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nCSeq: 99\r\nX-Pad: " + std::string(kHeaderLine, 'C') +
        "\r\n\r\n";
    const std::string flood_file = dir_.write("flood", flood);

    start("192.168.100.1", "192.168.100.2", "input_category_list=GENERIC;generic_cap_list=Mouse;hidc_cap_list=none",
          true, {"--after-play", flood_file});
    if (HasFatalFailure()) return;
    join_owned_group();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return said("sent " + std::to_string(flood.size())) || !source_->running(); }, 60s))
        << source_->out() << source_->err() << box_->output();
    ASSERT_TRUE(source_->running()) << source_->err();

    // The source asks to tear down until the sink answers (the first ask
    // may reach it with the end of the refused header line, and go with it):
    // the answer comes after everything sent before.
    auto teardown_answered = [&] {
        for (const std::string& line : lines("sink RTSP/1.0 200 OK\\r\\nCSeq: ")) {
            const int cseq = atoi(line.c_str());
            if (cseq >= 5 && cseq < 97) return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            kill(source_->pid(), SIGUSR1);
            return wait_until(teardown_answered, 2s);
        },
        90s))
        << source_->out() << box_->output();
    EXPECT_TRUE(said("sink " + escaped("RTSP/1.0 200 OK\r\nCSeq: 98\r\n\r\n"))) << source_->out();

    const std::string log = box_->output();
    // Everything the box logged from the read that brought the answer to
    // PLAY (the flood came with it) came of the flood and the teardown.
    const size_t range = log.find("Range: npt=now-");
    ASSERT_NE(range, std::string::npos) << log;
    const size_t played = log.rfind("INCOMING: ", range);
    ASSERT_NE(played, std::string::npos) << log;
    EXPECT_LT(log.size() - played, 64u * 1024) << log.substr(played, 64 * 1024);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\nFORGED-MC2"), std::string::npos);
    EXPECT_NE(log.find("\\x1b[31mred\\x1b[0m\\x0aFORGED-MC2 fake log line\\x0d\\x0a"), std::string::npos)
        << log.substr(played);
    // Of the two large messages at most 2 KB each were shown; the rest of
    // them is counted.
    uint64_t counted = 0;
    for (uint64_t n : bytes_not_shown(log)) counted += n;
    EXPECT_GE(counted, kBody + kHeaderLine - 2 * kShownPerMessage) << log.substr(played);
    EXPECT_LE(counted, flood.size()) << log.substr(played);
}

// The source owns the group (its GO intent 15 gets 14 back); the box joins
// as a client and learns the source's address from its DHCP client. A USB
// boot mouse on the box's hidraw0 goes to the source as HIDC: its 50-byte
// descriptor (9 + 50 bytes, padded to 60) and then its 3-byte reports (12).
TEST_F(MiracastClient, SessionPictureSoundHidMouseAndTeardown)
{
    FakeDeviceInfo info;
    info.name = "Road Boot Mouse";
    info.bus = BUS_USB;
    info.vendor = 0x046d;
    info.product = 0xc077;
    info.descriptor = kBootMouse;
    std::unique_ptr<FakeInputDevice> hidraw;

    start("192.168.49.2", "192.168.49.1", "input_category_list=HIDC;generic_cap_list=none;hidc_cap_list=Mouse/USB",
          false);
    if (HasFatalFailure()) return;
    hidraw = std::make_unique<FakeInputDevice>(root_->path("/dev/hidraw0"), info);
    ASSERT_TRUE(hidraw->ok());
    // What busybox's udhcpc prints as it takes a lease from the group owner.
    root_->write("/stubs/udhcpc.out", "udhcpc: started, v1.36.1\n"
                                      "udhcpc: broadcasting discover\n"
                                      "udhcpc: broadcasting select for 192.168.49.2, server 192.168.49.1\n"
                                      "udhcpc: lease of 192.168.49.2 obtained from 192.168.49.1, lease time 3600\n");
    negotiate(15, "go_intent=14");
    if (HasFatalFailure()) return;
    supplicant_->event("P2P-GO-NEG-SUCCESS role=client freq=2437 ht40=0 peer_dev=" + std::string(kSourceDevice) +
                       " peer_iface=" + kSourceInterface + " wps_method=PBC");
    supplicant_->event("CTRL-EVENT-CONNECTED - Connection to " + std::string(kSourceInterface) +
                       " completed [id=0 id_str=]");
    supplicant_->event("P2P-GROUP-STARTED " + std::string(kGroupInterface) +
                       " client ssid=\"DIRECT-Rs\" freq=2437 psk=0123456789abcdef0123456789abcdef0123456789abcdef01234"
                       "56789abcdef go_dev_addr=" + kSourceDevice + " [PERSISTENT]");
    EXPECT_TRUE(wait_until(
        [&] { return root_->ran("udhcpc -b -i p2p-p2p0-0 -p " + root_->path("/var/run/udhcpc.pid")); }, 30s))
        << box_->output();

    expect_set_up_and_stream();
    if (HasFatalFailure()) return;
    expect_picture_and_sound();

    std::vector<uint8_t> descriptor = {0x00, 0x01, 0x00, 0x3c, 0x01, 0x01, 0x01, 0x00, 0x32};
    descriptor.insert(descriptor.end(), kBootMouse.begin(), kBootMouse.end());
    descriptor.push_back(0x00);
    std::vector<std::string> expected = {hex(descriptor)};
    ASSERT_EQ(uibc_packets(1), expected) << box_->output();
    // Left button with a step right and up, then a step left and down.
    ASSERT_TRUE(hidraw->send({0x01, 0x10, 0xf0}));
    ASSERT_TRUE(hidraw->send({0x00, 0xfb, 0x05}));
    expected.push_back("00 01 00 0c 01 01 00 00 03 01 10 f0");
    expected.push_back("00 01 00 0c 01 01 00 00 03 00 fb 05");
    EXPECT_EQ(uibc_packets(3), expected) << box_->output();

    expect_teardown();
}

} // namespace
