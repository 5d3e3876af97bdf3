// The HDMI input end to end: the test plugs a source into the fake receiver
// chip of a box running in its own namespaces, with pictures made by ffmpeg
// at the capture device's node, and looks at the virtual screen, the LEDs,
// the moderator page and the USB-disk player's commands.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/alsa_file_output.h"
#include "common/firmware_image.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "e2e/capture/hdmi_input_peer.h"
#include "e2e/casting/cast_peer.h"
#include "home_picture.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

constexpr const char* kRed = "/sys/class/leds/red_led/brightness";
constexpr const char* kBlue = "/sys/class/leds/blue_led/brightness";

// An input picture whose halves have a colour each, as ffmpeg reads it back
// (0xRRGGBB), for the window checks of the casting tests.
bool two_colour_frame(unsigned w, unsigned h, uint32_t left, uint32_t right, std::string& frame, Clip& colours)
{
    char source[160];
    snprintf(source, sizeof source, "color=c=0x%06x:s=%ux%u,drawbox=x=%u:y=0:w=%u:h=%u:color=0x%06x:t=fill", left, w,
             h, w / 2, w / 2, h, right);
    frame = nv12_frame(source, w, h);
    if (frame.empty()) return false;
    TempDir dir;
    const std::string raw = dir.write("frame.nv12", frame);
    ProgramRun rgb = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "rawvideo",
                                  "-pix_fmt", "nv12", "-s", std::to_string(w) + "x" + std::to_string(h), "-i", raw,
                                  "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (rgb.status != 0 || rgb.out.size() != size_t{w} * h * 3) return false;
    auto at = [&](unsigned x, unsigned y) {
        const size_t i = (size_t{y} * w + x) * 3;
        return uint32_t{static_cast<uint8_t>(rgb.out[i])} << 16 | uint32_t{static_cast<uint8_t>(rgb.out[i + 1])} << 8 |
               uint32_t{static_cast<uint8_t>(rgb.out[i + 2])};
    };
    colours.left = at(w / 4, h / 2);
    colours.right = at(w * 3 / 4, h / 2);
    return true;
}

class HdmiInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        root_ = std::make_unique<TestRoot>();
    }

    void start() { box_ = std::make_unique<BoxProcess>(*root_); }

    bool read_screen() { return read_virtual_screen(root_->path("/tmp/vdrm/screen"), screen_) == 0; }
    bool home_picture(std::chrono::milliseconds timeout = 60s)
    {
        return wait_until([&] { return read_screen() && home_picture_shown(screen_); }, timeout);
    }

    // The screen shows `source` (w x h NV12, scaled to the screen) at
    // `min_db` or better; `seen` gets the last PSNR measured.
    bool screen_shows(const std::string& source, unsigned w, unsigned h, double min_db, double* seen)
    {
        const std::string src = dir_.write("source.nv12", source);
        const std::string dump = dir_.path("screen.bgr0");
        return wait_until(
            [&] {
                unsigned sw = 0, sh = 0;
                if (!dump_screen(root_->path("/tmp/vdrm/screen"), dump, sw, sh)) return false;
                *seen = psnr_of(dump, "bgr0", sw, sh, src, w, h);
                return *seen >= min_db;
            },
            60s);
    }

    // Windows 0..n-1 of the layout for n sources show these colour pairs.
    bool windows_show(const std::vector<const Clip*>& clips, std::string* seen)
    {
        return e2e::windows_show(*root_, clips, seen);
    }

    // The input's two-colour picture at the capture device, and a sender's clip.
    void make_input_and_clip()
    {
        std::string frame;
        ASSERT_TRUE(two_colour_frame(1920, 1080, 0xe0e020, 0x2020e0, frame, input_));
        ASSERT_TRUE(make_clip(dir_.path("clip.h264"), "h264", 0xe02020, 0x20e020, clip_));
        input_pictures(*root_, frame);
    }

    std::string led(const char* file) const
    {
        std::string text = root_->read(file);
        return text.empty() ? text : text.substr(0, 1);
    }
    // The blue LED blinks: it is seen lit and dark while the red one stays dark.
    bool blue_blinks()
    {
        bool lit = false, dark = false;
        return wait_until(
            [&] {
                if (led(kRed) != "0") return lit = dark = false;
                lit = lit || led(kBlue) == "1";
                dark = dark || led(kBlue) == "0";
                return lit && dark;
            },
            30s);
    }

    // What the capture device did, one line each ("vi 0 enable 1920x1080 buffers 5" ...).
    std::string capture_log() const { return root_->read("/tmp/rkmedia.log"); }

    TempDir dir_;
    Clip input_, clip_;
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<BoxProcess> box_;
    VirtualScreen screen_;
};

// Each case has a suite of its own, and so a program run of its own: a box
// is started for every case, and under load one case takes a minute or two.
class HdmiInputAsSource : public HdmiInput {};
class HdmiInputGivesWay : public HdmiInput {};
class HdmiInputLocked : public HdmiInput {};
class HdmiInputPlayer : public HdmiInput {};
class HdmiInputMultishowSender : public HdmiInput {};
class HdmiInputMultishowReceiver : public HdmiInput {};

// Alone, the input fills the screen at its own size; it gives way to the
// home picture when unplugged and when the chip reports no height, and a new
// size restarts the capture at that size.
TEST_F(HdmiInput, ThePictureFillsTheScreenAndFollowsTheSignal)
{
    const std::string big = nv12_frame("testsrc2=s=1920x1080", 1920, 1080);
    const std::string small = nv12_frame("testsrc2=s=1280x720,gblur=sigma=2", 1280, 720);
    ASSERT_FALSE(big.empty());
    ASSERT_FALSE(small.empty());
    input_pictures(*root_, big);
    start();
    ASSERT_TRUE(home_picture()) << box_->output();

    chip_signal(*root_, 1, 1920, 1080, 30);
    double db = 0;
    EXPECT_TRUE(screen_shows(big, 1920, 1080, 30, &db)) << db << " dB\n" << box_->output();
    EXPECT_TRUE(wait_until([&] { return led(kRed) == "1" && led(kBlue) == "0"; }, 30s));
    EXPECT_NE(capture_log().find("vi 0 enable 1920x1080"), std::string::npos) << capture_log();

    // Unplugged: the home picture, the red LED off and the blue one blinking (no sender).
    chip_signal(*root_, 0, 0, 0, 0);
    EXPECT_TRUE(home_picture()) << box_->output();
    EXPECT_TRUE(blue_blinks());

    // Plugged at 1080p, then the source changes to 720p: the capture
    // starts again at the new size and the picture is scaled to the screen.
    chip_signal(*root_, 1, 1920, 1080, 30);
    ASSERT_TRUE(screen_shows(big, 1920, 1080, 30, &db)) << db << " dB\n" << box_->output();
    input_pictures(*root_, small);
    chip_signal(*root_, 1, 1280, 720, 30);
    EXPECT_TRUE(screen_shows(small, 1280, 720, 30, &db)) << db << " dB\n" << box_->output();
    EXPECT_NE(capture_log().find("vi 0 enable 1280x720"), std::string::npos) << capture_log();

    // A stable signal with no height is none.
    chip_signal(*root_, 1, 1280, 0, 30);
    EXPECT_TRUE(home_picture()) << box_->output();
    EXPECT_TRUE(blue_blinks());
}

// As a source of its own the input takes the next window beside the
// senders and the moderator page lists it.
TEST_F(HdmiInputAsSource, AsACastSourceItTakesAWindowBesideSendersAndIsListed)
{
    if (!installed("curl") || !installed("nsenter")) GTEST_SKIP() << "curl and nsenter are needed";
    make_input_and_clip();
    if (HasFatalFailure()) return;
    const Clip& input = input_;
    const Clip& clip = clip_;
    root_->set_setting("hdmi_in", "as_cast_src", "1");
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();

    Sender sender(*box_, "lecturer", clip);
    std::string seen;
    ASSERT_TRUE(windows_show({&clip}, &seen)) << seen << sender.out() << box_->output();
    chip_signal(*root_, 1, 1920, 1080, 30);
    EXPECT_TRUE(windows_show({&clip, &input}, &seen)) << seen << box_->output();

    auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> command = {"curl", "-s", "--max-time", "60"};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(box_->in_network(command)).out;
    };
    std::vector<std::string> m;
    std::string login;
    ASSERT_TRUE(wait_until(
        [&] {
            login = curl({"http://127.0.0.1/do?action=login&username=admin&password=admin"});
            m = text_match::search(login, "\"sessionId\":\"([0-9A-F]{32})\"");
            return !m.empty();
        },
        60s))
        << login;
    const std::string cookie = "username=admin; sessionid=" + m[1];
    std::string list;
    EXPECT_TRUE(wait_until(
        [&] {
            list = curl({"-b", cookie, "http://127.0.0.1/do?section=compere_mode&action=read"});
            return list.find("\"local hdmi in\"") != std::string::npos && list.find("\"lecturer\"") != std::string::npos;
        },
        30s))
        << list;
    EXPECT_NE(list.find("\"127.0.0.1\""), std::string::npos) << list;

    // Unplugged, it leaves its window: the sender is alone again.
    chip_signal(*root_, 0, 0, 0, 0);
    EXPECT_TRUE(windows_show({&clip}, &seen)) << seen << box_->output();
}

// When it is no source of its own, a sender's cast takes the screen from the
// input, which comes back once the sender leaves; also when its signal
// changed meanwhile on a box that takes one sender only (the capture then
// found no room and stopped until the sender left).
TEST_F(HdmiInputGivesWay, ASendersCastTakesTheScreenAndTheInputComesBack)
{
    make_input_and_clip();
    if (HasFatalFailure()) return;
    const Clip& input = input_;
    const Clip& clip = clip_;
    root_->set_setting("mpp", "max_num_sta", "1");
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    chip_signal(*root_, 1, 1920, 1080, 30);
    std::string seen;
    ASSERT_TRUE(windows_show({&input}, &seen)) << seen << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();

    auto sender = std::make_unique<Sender>(*box_, "visitor", clip);
    EXPECT_TRUE(windows_show({&clip}, &seen)) << seen << sender->out() << box_->output();
    chip_signal(*root_, 1, 1920, 1080, 25);
    ASSERT_TRUE(wait_until([&] { return box_->output().find("conn overflow!!!") != std::string::npos; }, 30s))
        << box_->output();
    sender->leave();
    EXPECT_TRUE(windows_show({&input}, &seen)) << seen << capture_log() << box_->output();
}

// With one window and the screen locked, the input does not start while a
// sender is shown; it starts once the sender has gone.
TEST_F(HdmiInputLocked, OneLockedWindowKeepsTheSender)
{
    make_input_and_clip();
    if (HasFatalFailure()) return;
    const Clip& input = input_;
    const Clip& clip = clip_;
    root_->set_setting("multiscreen", "screen_mode", "0");
    root_->set_setting("multiscreen", "screen_lock", "1");
    root_->set_setting("hdmi_in", "as_cast_src", "1");
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    auto sender = std::make_unique<Sender>(*box_, "speaker", clip);
    std::string seen;
    ASSERT_TRUE(windows_show({&clip}, &seen)) << seen << sender->out() << box_->output();

    chip_signal(*root_, 1, 1920, 1080, 30);
    // The capture looks again every second; after three of them nothing has started.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(capture_log().find("vi 0 enable"), std::string::npos) << capture_log();
    EXPECT_TRUE(windows_show({&clip}, &seen)) << seen;

    sender->leave();
    EXPECT_TRUE(windows_show({&input}, &seen)) << seen << box_->output();
}

// A USB disk plays through the external player; the input taking the screen
// makes the player yield (14), and unplugging it lets the player go on (15).
TEST_F(HdmiInputPlayer, TheUsbPlayerYieldsToTheInputAndResumesAfterIt)
{
    std::filesystem::create_directories(root_->path("/media/usb0"));
    root_->write("/media/usb0/talk.mp4", "not really a video: the player is a stand-in");
    root_->write("/stubs/ruzirezo.conf", "seconds=600\n");
    input_pictures(*root_, nv12_frame("testsrc2=s=1280x720", 1280, 720));
    start();
    // The disk plays once the start-up check of the USB disks is over.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string& line : root_->commands())
                if (line.rfind("ruzirezo ", 0) == 0) return true;
            return false;
        },
        120s))
        << box_->output();
    chip_signal(*root_, 1, 1280, 720, 30);
    EXPECT_TRUE(wait_until([&] { return root_->read("/stubs/ruzirezo.received").find("14 0") != std::string::npos; },
                           60s))
        << root_->read("/stubs/ruzirezo.received") << box_->output();
    chip_signal(*root_, 0, 0, 0, 0);
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string got = root_->read("/stubs/ruzirezo.received");
            const size_t yielded = got.find("14 0");
            return yielded != std::string::npos && got.find("15 0", yielded) != std::string::npos;
        },
        60s))
        << root_->read("/stubs/ruzirezo.received") << box_->output();
}

// In the multishow sender role the input is captured with four buffers
// (at most one picture waits for the display).
TEST_F(HdmiInputMultishowSender, TheSenderRoleCapturesWithFourBuffers)
{
    const std::string frame = nv12_frame("testsrc2=s=1280x720", 1280, 720);
    ASSERT_FALSE(frame.empty());
    input_pictures(*root_, frame);
    root_->set_setting("multishow", "multishow_on", "1");
    root_->set_setting("multishow", "multishow_type", "0");
    root_->set_setting("multishow", "multishow_mode", "1");
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    chip_signal(*root_, 1, 1280, 720, 30);
    double db = 0;
    EXPECT_TRUE(screen_shows(frame, 1280, 720, 30, &db)) << db << " dB\n" << box_->output();
    EXPECT_NE(capture_log().find("vi 0 enable 1280x720 buffers 4"), std::string::npos) << capture_log();
}

// A box that only receives multishow does not capture the input at all.
TEST_F(HdmiInputMultishowReceiver, AReceiverOnlyBoxDoesNotCapture)
{
    root_->set_setting("multishow", "multishow_on", "1");
    root_->set_setting("multishow", "multishow_mode", "2");
    chip_signal(*root_, 1, 1280, 720, 30);
    start();
    // Once the display shows the home picture and the message server
    // listens, a capture would look at the chip within a second.
    ASSERT_TRUE(home_picture()) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(capture_log(), "");
}

// ---- sound

constexpr size_t kPlayedSecond = 44100 * 4; // 16-bit stereo at 44.1 kHz

// One second of a 1 kHz sine at `rate`, 16-bit stereo, as ffmpeg makes it:
// looped, it stays a clean tone.
std::string sine_second(int rate)
{
    ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=1000:sample_rate=" + std::to_string(rate), "-t", "1", "-ac", "2",
                                  "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    return run.status == 0 && run.out.size() == size_t(rate) * 4 ? run.out : std::string();
}

// Upward zero crossings of the left channel a second.
double frequency_of(const std::string& stereo)
{
    const auto* s = reinterpret_cast<const int16_t*>(stereo.data());
    const size_t frames = stereo.size() / 4;
    int rises = 0;
    for (size_t i = 1; i < frames; ++i) rises += s[2 * (i - 1)] < 0 && s[2 * i] >= 0;
    return frames ? rises * 44100.0 / double(frames) : 0;
}

class HdmiInputSound : public HdmiInput {
protected:
    void SetUp() override
    {
        HdmiInput::SetUp();
        if (IsSkipped()) return;
        alsa_file_output::write_config(root_->dir());
        std::filesystem::create_directories(root_->path("/dev/snd"));
    }

    size_t played_size() const { return std::filesystem::exists(played_) ? std::filesystem::file_size(played_) : 0; }

    // The tone's frequency in a second of what the box plays from `after`
    // on (half a second later, when the ring holds only the new sound); -1
    // when that much was not played.
    double played_frequency(size_t after)
    {
        const size_t from = after + kPlayedSecond / 2;
        if (!wait_until([&] { return played_size() >= from + kPlayedSecond; }, 60s)) return -1;
        std::string bytes = TempDir::read_file(played_);
        return frequency_of(bytes.substr(from & ~size_t{3}, kPlayedSecond));
    }

    // The capture started its sound at `rate` (the last start of the log).
    bool sound_started_at(int rate)
    {
        return wait_until(
            [&] {
                const std::string log = capture_log();
                const std::string line = "ai 0 enable " + std::to_string(rate) + " Hz";
                const size_t at = log.rfind("ai 0 enable");
                return at != std::string::npos && log.compare(at, line.size(), line) == 0;
            },
            30s);
    }

    void plays_each_rate(const std::vector<std::pair<int, int>>& codes);

    // Less than half a second of sound is played in three seconds.
    bool silent()
    {
        const size_t before = played_size();
        std::this_thread::sleep_for(3s);
        return played_size() - before < kPlayedSecond / 2;
    }

    std::string played_;
};

// Each rate the chip reports in turn, by its code, with the tone at that
// rate at the capture device: the capture starts the sound at that rate,
// and the box plays the tone at its pitch.
void HdmiInputSound::plays_each_rate(const std::vector<std::pair<int, int>>& codes)
{
    ScopedEnv alsa("ALSA_CONFIG_PATH", alsa_file_output::config_path(root_->dir()));
    played_ = alsa_file_output::hdmi_file(root_->dir());
    input_pictures(*root_, nv12_frame("testsrc2=s=1280x720", 1280, 720));
    std::vector<std::string> tones;
    for (const auto& [code, rate] : codes) {
        tones.push_back(sine_second(rate));
        ASSERT_FALSE(tones.back().empty()) << rate;
    }
    start();
    ASSERT_TRUE(home_picture()) << box_->output();

    chip_signal(*root_, 1, 1280, 720, 30);
    for (size_t i = 0; i < codes.size(); ++i) {
        const auto& [code, rate] = codes[i];
        replace_file(*root_, "/dev/snd/pcmC2D0c", tones[i]);
        chip_audio(*root_, code);
        ASSERT_TRUE(sound_started_at(rate)) << code << "\n" << capture_log() << box_->output();
        const size_t after = played_size();
        EXPECT_NEAR(played_frequency(after), 1000.0, 15.0) << "code " << code;
    }
}

class HdmiInputSoundResampled : public HdmiInputSound {};
class HdmiInputSoundAsIs : public HdmiInputSound {};

// 48 and 32 kHz input is resampled to the 44.1 kHz the box plays: the tone
// keeps its pitch; a new rate restarts the sound, and no rate stops it.
TEST_F(HdmiInputSoundResampled, EveryRateIsPlayedAtItsPitchAndARateChangeRestarts)
{
    plays_each_rate({{48, 48000}, {32, 32000}});
    if (HasFatalFailure()) return;
    chip_audio(*root_, 0);
    EXPECT_TRUE(wait_until([&] { return capture_log().rfind("ai 0 disable") > capture_log().rfind("ai 0 enable"); },
                           30s))
        << capture_log();
    EXPECT_TRUE(silent());
}

// 44.1 kHz passes as it is.
TEST_F(HdmiInputSoundAsIs, TheBoxsOwnRateIsPlayedAsItIs) { plays_each_rate({{44, 44100}}); }

class HdmiInputSoundGivesWay : public HdmiInputSound {};

// When the input is no source of its own, its sound gives way to a shown
// sender and comes back after it.
TEST_F(HdmiInputSoundGivesWay, ASendersCastSilencesTheInput)
{
    ScopedEnv alsa("ALSA_CONFIG_PATH", alsa_file_output::config_path(root_->dir()));
    played_ = alsa_file_output::hdmi_file(root_->dir());
    make_input_and_clip();
    if (HasFatalFailure()) return;
    replace_file(*root_, "/dev/snd/pcmC2D0c", sine_second(48000));
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    chip_audio(*root_, 48);
    chip_signal(*root_, 1, 1920, 1080, 30);
    ASSERT_TRUE(sound_started_at(48000)) << capture_log() << box_->output();
    EXPECT_NEAR(played_frequency(played_size()), 1000.0, 15.0);

    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    auto sender = std::make_unique<Sender>(*box_, "visitor", clip_);
    std::string seen;
    ASSERT_TRUE(windows_show({&clip_}, &seen)) << seen << sender->out() << box_->output();
    EXPECT_TRUE(silent());
    sender->leave();
    EXPECT_TRUE(windows_show({&input_}, &seen)) << seen << box_->output();
    EXPECT_NEAR(played_frequency(played_size()), 1000.0, 15.0);
}

// ---- HDMI video sharing

// The local sharing client, run in the box's network: greets, asks for
// 1280x720 at 25 fps, keeps the link alive, and on the files "big" and
// "stop" in its folder asks for 2560x1440 or stops; it prints every answer
// type it reads ("answer N") and ends on the file "quit".
constexpr const char* kSharingClient = R"(
import os, socket, struct, sys, time
folder = sys.argv[1]
while True:
    try:
        s = socket.create_connection(("127.0.0.1", 10100), timeout=5)
        break
    except OSError:
        time.sleep(0.2)
def send(body):
    s.sendall(struct.pack(">I", len(body)) + body)
def start(w, h, fps, rate):
    send(bytes([4]) + bytes(7) + struct.pack("<IIII", w, h, rate, fps) + bytes(20))
send(b"\x02")
start(1280, 720, 25, 4000000)
s.settimeout(0.2)
pending = b""
alive = time.time()
done = set()
while not os.path.exists(os.path.join(folder, "quit")):
    try:
        data = s.recv(4096)
        if not data:
            break
        pending += data
    except socket.timeout:
        pass
    while len(pending) >= 36:
        print("answer", pending[4], flush=True)
        pending = pending[36:]
    if time.time() - alive > 2:
        send(b"\x00")
        alive = time.time()
    for step in ("big", "stop"):
        if step not in done and os.path.exists(os.path.join(folder, step)):
            done.add(step)
            if step == "big":
                start(2560, 1440, 25, 4000000)
            else:
                send(b"\x07")
)";

// The client's side of the JPEG datagrams: a socket bound at the root's /tmp/jpgserver.sock.
class JpegReceiver {
public:
    explicit JpegReceiver(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof(addr.sun_path)) return;
        memcpy(addr.sun_path, path.c_str(), path.size());
        unlink(path.c_str());
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd_);
            fd_ = -1;
        }
        timeval wait{0, 200 * 1000};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~JpegReceiver()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return fd_ >= 0; }
    // The next datagram within `timeout`; empty when none came.
    std::string next(std::chrono::milliseconds timeout)
    {
        std::string got;
        std::vector<char> buffer(2 << 20);
        wait_until(
            [&] {
                ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
                if (n > 0) got.assign(buffer.data(), static_cast<size_t>(n));
                return n > 0;
            },
            timeout);
        return got;
    }
    // Drops whatever waits.
    void drain()
    {
        std::vector<char> buffer(2 << 20);
        while (recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }

private:
    int fd_ = -1;
};

// A JPEG as djpeg decodes it: size and RGB pixels.
struct Decoded {
    int width = 0, height = 0;
    std::string rgb;
    uint32_t at(int x, int y) const
    {
        const size_t i = (size_t(y) * width + x) * 3;
        return uint32_t{uint8_t(rgb[i])} << 16 | uint32_t{uint8_t(rgb[i + 1])} << 8 | uint32_t{uint8_t(rgb[i + 2])};
    }
};

bool djpeg(const TempDir& dir, const std::string& jpeg, Decoded& out)
{
    const std::string file = dir.write("picture.jpg", jpeg);
    ProgramRun run = run_program({"djpeg", "-pnm", file});
    int w = 0, h = 0, max = 0, used = 0;
    if (run.status != 0 || sscanf(run.out.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255) return false;
    out.width = w;
    out.height = h;
    out.rgb = run.out.substr(static_cast<size_t>(used) + 1);
    return out.rgb.size() == size_t(w) * h * 3;
}

class HdmiInputSharing : public HdmiInput {
protected:
    // A box sharing its input (`frame`, the two colours of `input_`) with
    // the local sharing client, which has its start answered (3, 5); the
    // first JPEG shows the input at the size asked for.
    void share_input(const std::string& frame)
    {
        if (!installed("djpeg") || !installed("python3")) GTEST_SKIP() << "djpeg and python3 are needed";
        input_pictures(*root_, frame);
        root_->set_setting("mpp", "hdmi_cam", "1");
        start();
        ASSERT_TRUE(home_picture()) << box_->output();
        chip_signal(*root_, 1, 1920, 1080, 30);
        receiver_ = std::make_unique<JpegReceiver>(root_->path("/tmp/jpgserver.sock"));
        ASSERT_TRUE(receiver_->bound());
        const std::string script = dir_.write("client.py", kSharingClient);
        steps_ = dir_.path("steps");
        std::filesystem::create_directories(steps_);
        client_ = std::make_unique<Program>(box_->in_network({"python3", script, steps_}));
        ASSERT_TRUE(client_->started());
        ASSERT_TRUE(wait_until([&] { return answers("answer 3") == 1 && answers("answer 5") == 1; }, 60s))
            << client_->out() << client_->err() << box_->output();

        Decoded picture;
        std::string jpeg = receiver_->next(60s);
        ASSERT_FALSE(jpeg.empty()) << box_->output();
        ASSERT_TRUE(djpeg(dir_, jpeg, picture));
        EXPECT_EQ(picture.width, 1280);
        EXPECT_EQ(picture.height, 720);
        EXPECT_TRUE(near(picture.at(320, 360), input_.left)) << std::hex << picture.at(320, 360);
        EXPECT_TRUE(near(picture.at(960, 360), input_.right)) << std::hex << picture.at(960, 360);
    }
    void TearDown() override
    {
        if (client_) {
            TempDir::write_file(steps_ + "/quit", "");
            client_->wait(30s);
        }
    }
    // How many answers of that type ("answer 5") the client printed.
    size_t answers(const char* type) const
    {
        const std::string out = client_->out();
        size_t n = 0;
        for (size_t at = out.find(type); at != std::string::npos; at = out.find(type, at + 1)) ++n;
        return n;
    }

    std::unique_ptr<JpegReceiver> receiver_;
    std::unique_ptr<Program> client_;
    std::string steps_;
};
class HdmiInputSharingLoopOff : public HdmiInputSharing {};

// A sharing client gets the input as JPEG datagrams of the size it asked
// for, showing the input's picture; a start it may not have is answered and
// changes nothing; a stop ends the datagrams.
TEST_F(HdmiInputSharing, TheClientReceivesTheInputAsJpegsOfItsSize)
{
    std::string frame;
    ASSERT_TRUE(two_colour_frame(1920, 1080, 0xe0e020, 0x2020e0, frame, input_));
    share_input(frame);
    if (HasFatalFailure() || IsSkipped()) return;

    // Too big: answered, and the pictures go on at the size asked before.
    TempDir::write_file(steps_ + "/big", "");
    EXPECT_TRUE(wait_until([&] { return answers("answer 5") == 2; }, 30s)) << client_->out();
    receiver_->drain();
    Decoded picture;
    ASSERT_TRUE(djpeg(dir_, receiver_->next(30s), picture));
    EXPECT_EQ(picture.width, 1280);
    EXPECT_EQ(picture.height, 720);

    TempDir::write_file(steps_ + "/stop", "");
    EXPECT_TRUE(wait_until([&] { return answers("answer 8") == 1; }, 30s)) << client_->out();
    // What waits in the socket's queue goes. The box's send of one picture
    // may have been held by the full queue and ends once there is room:
    // that one may still come, then none.
    receiver_->drain();
    int late = 0;
    while (late < 2 && !receiver_->next(2s).empty()) ++late;
    EXPECT_LE(late, 1);
    EXPECT_TRUE(receiver_->next(3s).empty());
}

// The input is shared also once it is no longer shown on the screen.
TEST_F(HdmiInputSharingLoopOff, TheInputIsStillSharedWithTheLoopDisplayOff)
{
    std::string frame, second;
    Clip after;
    ASSERT_TRUE(two_colour_frame(1920, 1080, 0xe0e020, 0x2020e0, frame, input_));
    ASSERT_TRUE(two_colour_frame(1920, 1080, 0x20e020, 0xe02020, second, after));
    share_input(frame);
    if (HasFatalFailure() || IsSkipped()) return;

    // With the loop display off the input leaves the screen, but is still
    // captured and shared. Pictures captured before may still be on their
    // way: once the capture has acted on the setting (the input was on the
    // screen, and the home picture is back) the input shows another
    // picture, and only JPEGs of that one count.
    ASSERT_TRUE(wait_until([&] { return read_screen() && !home_picture_shown(screen_); }, 60s)) << box_->output();
    root_->set_setting("hdmi_in", "loop_on", "0");
    ASSERT_TRUE(home_picture()) << box_->output();
    ASSERT_TRUE(rewrite_in_place(*root_, "/dev/video0", second));
    int fresh = 0;
    Decoded picture;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string shared = receiver_->next(1s);
            if (!shared.empty() && djpeg(dir_, shared, picture) && near(picture.at(320, 360), after.left) &&
                near(picture.at(960, 360), after.right))
                ++fresh;
            return fresh == 5;
        },
        60s))
        << fresh << " of the new picture\n" << box_->output();
}

// ---- what stops the capture

class HdmiInputStops : public HdmiInput {
protected:
    // Runs `ask` with the reboot program held, and tells whether the
    // capture's channels were disabled by the time "busybox reboot" was run;
    // the reboot program then returns.
    bool disabled_before_reboot(const std::function<void()>& ask, std::string* log)
    {
        const size_t reboots = count_reboots();
        const size_t from = capture_log().size();
        root_->write("/stubs/busybox.hold", "");
        ask();
        const bool rebooted = wait_until([&] { return count_reboots() > reboots; }, 60s);
        *log = capture_log().substr(from);
        root_->remove("/stubs/busybox.hold");
        return rebooted && log->find("vi 0 disable") != std::string::npos &&
               log->find("ai 0 disable") != std::string::npos;
    }
    size_t count_reboots() const
    {
        size_t n = 0;
        for (const std::string& line : root_->commands()) n += line == "busybox reboot";
        return n;
    }
    // Pictures and sound are captured (again).
    bool capturing()
    {
        return wait_until(
            [&] {
                const std::string log = capture_log();
                const size_t vi = log.rfind("vi 0 "), ai = log.rfind("ai 0 ");
                return vi != std::string::npos && ai != std::string::npos && log.compare(vi, 10, "vi 0 start") == 0 &&
                       log.compare(ai, 10, "ai 0 start") == 0;
            },
            60s);
    }
    void plug_with_sound()
    {
        input_pictures(*root_, nv12_frame("testsrc2=s=1280x720", 1280, 720));
        start();
        ASSERT_TRUE(home_picture()) << box_->output();
        // Start-up is over (the sibling program runs after the USB check):
        // no start-up step comes between a command's lines after that.
        ASSERT_TRUE(wait_until([&] { return root_->ran("ZD310K_rk3566"); }, 90s)) << box_->output();
        ASSERT_TRUE(wait_startup_over(*root_)) << box_->output();
        chip_audio(*root_, 48);
        chip_signal(*root_, 1, 1280, 720, 30);
        ASSERT_TRUE(capturing()) << capture_log() << box_->output();
    }
    // A web session of the administrator: its cookie, empty when no login.
    std::string web_login()
    {
        std::vector<std::string> m;
        std::string login;
        if (!wait_until(
                [&] {
                    login = curl({"http://127.0.0.1/do?action=login&username=admin&password=admin"});
                    m = text_match::search(login, "\"sessionId\":\"([0-9A-F]{32})\"");
            return !m.empty();
                },
                60s))
            return "";
        return "username=admin; sessionid=" + m[1];
    }
    std::string curl(std::vector<std::string> args)
    {
        std::vector<std::string> command = {"curl", "-s", "--max-time", "60"};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(box_->in_network(command)).out;
    }
};

class HdmiInputApReboot : public HdmiInputStops {};
class HdmiInputWebReboot : public HdmiInputStops {};
class HdmiInputUpgrade : public HdmiInputStops {};
class HdmiInputFactoryReset : public HdmiInputStops {};

// A reboot asked by an access-point change (13) stops both capture channels
// before the box restarts.
TEST_F(HdmiInputApReboot, AnAccessPointRebootStopsTheCaptureFirst)
{
    plug_with_sound();
    if (HasFatalFailure()) return;
    std::string log;
    EXPECT_TRUE(disabled_before_reboot([&] { EXPECT_TRUE(root_->send_command(13, 500)); }, &log))
        << log << ::testing::PrintToString(root_->commands()) << box_->output();
}

// So does a reboot asked from the web page (18).
TEST_F(HdmiInputWebReboot, AWebRebootStopsTheCaptureFirst)
{
    if (!installed("curl")) GTEST_SKIP() << "curl is needed";
    plug_with_sound();
    if (HasFatalFailure()) return;
    const std::string cookie = web_login();
    ASSERT_FALSE(cookie.empty()) << box_->output();
    std::string log;
    EXPECT_TRUE(disabled_before_reboot(
        [&] { curl({"-b", cookie, "http://127.0.0.1/do?section=dev_reboot&action=reboot"}); }, &log))
        << log << ::testing::PrintToString(root_->commands()) << box_->output();
}

// And a firmware upgrade from the web page, once the image is written.
TEST_F(HdmiInputUpgrade, AWebUpgradeStopsTheCaptureFirst)
{
    if (!installed("curl")) GTEST_SKIP() << "curl is needed";
    plug_with_sound();
    if (HasFatalFailure()) return;
    const std::string cookie = web_login();
    ASSERT_FALSE(cookie.empty()) << box_->output();
    // The image's partitions are there: an update that writes none fails and restarts nothing.
    ASSERT_TRUE(fw_image::make_partitions(root_->path("/dev/block/by-name"), fw_image::good_layout()));
    root_->write("/dev/mmcblk0", "");
    ASSERT_EQ(truncate(root_->path("/dev/mmcblk0").c_str(), 0x40000 * 512), 0);
    root_->write("/root/update.img", fw_image::make_image(fw_image::good_layout()));
    std::string log;
    EXPECT_TRUE(disabled_before_reboot(
        [&] {
            curl({"-b", cookie, "-F", "file=@" + root_->path("/root/update.img"),
                  "http://127.0.0.1/do?section=filesystem_update&action=upload"});
        },
        &log))
        << log << ::testing::PrintToString(root_->commands()) << box_->output();
}

// A factory reset restarts the box without stopping the capture.
TEST_F(HdmiInputFactoryReset, AFactoryResetLeavesTheCaptureAlone)
{
    plug_with_sound();
    if (HasFatalFailure()) return;
    std::string log;
    EXPECT_FALSE(disabled_before_reboot([&] { EXPECT_TRUE(root_->send_command(19, 0)); }, &log)) << log;
    EXPECT_EQ(count_reboots(), 1u) << box_->output();
    EXPECT_EQ(log.find("disable"), std::string::npos) << log;
}

} // namespace
