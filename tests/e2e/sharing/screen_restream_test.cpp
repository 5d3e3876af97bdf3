// A multishow sender of the RTSP type serves its own screen: ffprobe,
// ffmpeg and GStreamer's rtspsrc, in the box's network namespace, play
// rtsp://127.0.0.1/live over TCP and UDP; after the output changes size,
// a client that joins gets an SDP and a stream of the new size; a player
// taking both tracks gets them in real time and in step, whether the box
// plays sound or not; a sender's sound comes out whole; a copy of the
// stream into a file is one that players read. Each suite runs as a test
// of its own (each starts its own box), so that none nears CTest's limit
// on a busy machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/alsa_file_output.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/search_path.h"
#include "common/temp_dir.h"
#include "common/tone_pitch.h"
#include "drm/virtual_screen.h"
#include "e2e/msgsrv/sender_peer.h"
#include "monitor_plug.h"

using namespace e2e;

namespace {

class ScreenRestream : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        if (!installed("nsenter")) GTEST_SKIP() << "nsenter is needed";
        if (!installed("gst-launch-1.0")) GTEST_SKIP() << "GStreamer's gst-launch-1.0 is needed";
    }
};

using ScreenRestreamResize = ScreenRestream;

const std::string kUrl = "rtsp://127.0.0.1/live";

void serve_screen(const TestRoot& root)
{
    root.set_setting("multishow", "multishow_on", "1");
    root.set_setting("multishow", "multishow_type", "2");
    root.set_setting("multishow", "multishow_mode", "1");
}

// ffprobe's view of the stream over TCP: once the server answers (it does
// when the encoder's first stream headers are in), one line a stream.
std::string probe_streams(const BoxProcess& box)
{
    std::string streams;
    wait_until(
        [&] {
            std::vector<std::string> probe = box.in_network({"ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                                            "-show_entries", "stream=codec_name,width,height,sample_rate,channels",
                                                            "-of", "compact=p=0", kUrl});
            streams = run_program(probe, std::chrono::seconds(30)).out;
            if (streams.find("codec_name=h264") != std::string::npos) return true;
            std::this_thread::sleep_for(500ms); // not yet: ask again a little later
            return false;
        },
        90s);
    return streams;
}

// GStreamer's rtspsrc plays the stream over "tcp" or "udp": the first
// `units` access units of the video, as H.264 byte stream, into a file in
// `dir`. GStreamer keeps its plugin registry and settings under a home of
// the test's own (`dir`), not the user's.
ProgramRun gst_play(const BoxProcess& box, const char* protocols, int units, const TempDir& dir, const std::string& file)
{
    return run_program(box.in_network(with_own_home(
                           dir.path(), {"gst-launch-1.0", "-q", "rtspsrc", "location=" + kUrl,
                                        std::string("protocols=") + protocols, "!", "rtph264depay", "!",
                                        "video/x-h264,stream-format=byte-stream,alignment=au", "!", "identity",
                                        "eos-after=" + std::to_string(units), "!", "filesink",
                                        "location=" + dir.path(file)})),
                       std::chrono::seconds(90));
}

std::string base64_decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t value = alphabet.find(c);
        if (value == std::string::npos) break; // "=" or the end
        bits = bits << 6 | static_cast<uint32_t>(value);
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xff);
        }
    }
    return out;
}

// The SPS of the sprop-parameter-sets of the SDP that ffprobe is given (it
// shows the SDP at its debug level); empty while the server refuses.
std::string described_sps(const BoxProcess& box, std::string* reply = nullptr)
{
    ProgramRun run = run_program(
        box.in_network({"ffprobe", "-v", "debug", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", kUrl}),
        std::chrono::seconds(30));
    const std::string sdp = run.err;
    if (reply) *reply = run.err;
    const std::string key = "sprop-parameter-sets=";
    const size_t at = sdp.find(key);
    if (at == std::string::npos) return "";
    return base64_decode(sdp.substr(at + key.size(), sdp.find(',', at) - at - key.size()));
}

TEST_F(ScreenRestream, TheScreenIsServedAsH264AtTheEncodingSizeOfTheOutput)
{
    TestRoot root;
    serve_screen(root);
    // A 1920 x 1200 output is encoded at half its size.
    root.set_setting("mpp", "video_hdmi_res", "1920x1200P60");
    BoxProcess box(root);

    const std::string url = kUrl;
    std::string streams = probe_streams(box);
    ASSERT_NE(streams.find("codec_name=h264"), std::string::npos) << streams << box.output();
    EXPECT_NE(streams.find("codec_name=h264|width=960|height=600"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac|sample_rate=44100|channels=2"), std::string::npos) << streams;

    // GStreamer resolves the tracks against the reply's base and plays over
    // both transports: its stream decodes, every frame at the encoding size.
    TempDir gst;
    for (const char* protocols : {"tcp", "udp"}) {
        const std::string file = std::string(protocols) + ".h264";
        ProgramRun played = gst_play(box, protocols, 10, gst, file);
        // What the client got is what counts: once it has its pictures it
        // stops reading, and on a busy machine the box may let the
        // connection go (a client not reading for 10 s is ended) before
        // GStreamer's TEARDOWN, which it then reports as an error.
        const std::vector<std::pair<int, int>> sizes = probe_frame_sizes(gst.path(file));
        EXPECT_GE(sizes.size(), 9u) << protocols << "\n" << played.out << played.err;
        for (const auto& size : sizes) EXPECT_EQ(size, std::make_pair(960, 600)) << protocols;
    }

    // Once the screen shows the home picture (light at the top; the start-up
    // logo before it is dark), so does a picture of the stream, at half scale.
    VirtualScreen screen;
    const auto home_shown = [&] {
        if (read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) != 0 || screen.width != 1920) return false;
        for (uint32_t x : {1000u, 1500u, 1900u}) {
            uint32_t c = screen.rgb(x, 20);
            if (((c >> 16) & 0xff) < 180 || ((c >> 8) & 0xff) < 180 || (c & 0xff) < 180) return false;
        }
        return true;
    };
    ASSERT_TRUE(wait_until(home_shown, 60s)) << box.output();
    EXPECT_EQ(screen.height, 1200u);
    TempDir dir;
    const std::string raw = dir.path("frame.gray");
    ProgramRun grab = run_program(box.in_network({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i",
                                                 url, "-map", "0:v", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                                 "gray", "-y", raw}),
                                  std::chrono::seconds(60));
    ASSERT_EQ(grab.status, 0) << grab.err;
    std::vector<uint8_t> luma = read_bytes(raw);
    ASSERT_EQ(luma.size(), 960u * 600u);
    for (size_t x : {500u, 750u, 950u}) EXPECT_GT(luma[10 * 960 + x], 160) << x;
    // Over the whole picture the stream shows what is on the screen.
    ASSERT_EQ(read_virtual_screen(root.path("/tmp/vdrm/screen"), screen), 0);
    double difference = 0;
    int points = 0;
    for (uint32_t y = 5; y < 600; y += 40)
        for (uint32_t x = 5; x < 960; x += 40) {
            const uint32_t c = screen.rgb(2 * x, 2 * y);
            const double screen_luma = 0.299 * ((c >> 16) & 0xff) + 0.587 * ((c >> 8) & 0xff) + 0.114 * (c & 0xff);
            difference += std::abs(screen_luma - luma[y * 960 + x]);
            ++points;
        }
    EXPECT_LT(difference / points, 20.0);
}

// The output goes from 1920 x 1080 (no monitor) to a 1280 x 720 monitor: the
// screen encoder starts again at the new size, and a client that joins
// then is described the new stream (the SPS of the SDP is the one the
// stream carries) and decodes it without an error.
TEST_F(ScreenRestreamResize, AClientJoiningAfterTheOutputChangedSizeGetsTheNewStream)
{
#ifndef SEND_UEVENT
    GTEST_SKIP() << "send_uevent is made only in the full build";
#else
    TestRoot root;
    serve_screen(root);
    root.write("/sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
    root.write("/sys/class/drm/card0-HDMI-A-1/modes", "");
    BoxProcess box(root);
    std::string streams = probe_streams(box);
    ASSERT_NE(streams.find("codec_name=h264|width=1920|height=1080"), std::string::npos) << streams << box.output();
    std::string reply;
    const std::string first_sps = described_sps(box, &reply);
    ASSERT_FALSE(first_sps.empty()) << reply;

    // The monitor is plugged in.
    ASSERT_TRUE(plug_monitor(root, SEND_UEVENT, "1280x720 60 preferred\n", 1280, 720)) << box.output();

    // Once the new encoder's headers are in, DESCRIBE says so.
    std::string sps;
    ASSERT_TRUE(wait_until(
        [&] {
            sps = described_sps(box);
            if (!sps.empty() && sps != first_sps) return true;
            std::this_thread::sleep_for(500ms);
            return false;
        },
        60s))
        << box.output();

    // The SPS the stream itself carries before its first picture is the
    // described one, for a picture of 1280 x 720.
    TempDir dir;
    const std::string file = dir.path("joined.h264");
    ProgramRun copy = run_program(box.in_network({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                                 kUrl, "-map", "0:v", "-c", "copy", "-frames:v", "5", "-f", "h264",
                                                 "-y", file}),
                                  std::chrono::seconds(60));
    ASSERT_EQ(copy.status, 0) << copy.err;
    std::string in_band;
    for (const std::string& nal : nal_units(TempDir::read_file(file))) {
        const int type = nal.empty() ? 0 : nal[0] & 31;
        if (type == 7) in_band = nal;
        if (type == 1 || type == 5) break;
    }
    EXPECT_TRUE(in_band == sps) << "the SDP describes another stream than the one sent";
    const std::vector<std::pair<int, int>> sizes = probe_frame_sizes(file);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), std::make_pair(1280, 720));
    // Joined at a key frame and described aright: thirty pictures decode
    // without a complaint.
    ProgramRun decoded = run_program(box.in_network({"ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                                    "-select_streams", "v", "-read_intervals", "%+#30",
                                                    "-show_entries", "frame=width,height", "-of", "csv=p=0", kUrl}),
                                     std::chrono::seconds(60));
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "");
    std::string pictures;
    for (int i = 0; i < 30; ++i) pictures += "1280,720\n";
    EXPECT_EQ(decoded.out, pictures);
#endif
}

} // namespace


namespace {

constexpr int kSoundRate = 44100;
constexpr double kAacFrame = 1024.0 / kSoundRate; // seconds of sound in one AAC frame

// What ffmpeg made of both tracks: the packets of each (the video as sent,
// the sound decoded), the decoded sound, and how fast it got them.
struct BothTracks {
    int status = -1;
    double speed = 0; // ffmpeg's last "speed=" figure; 0 when it printed none
    std::vector<double> video_times, audio_times; // seconds, in order
    std::string sound; // 16-bit stereo at 44100 Hz
    std::string err;

    static double longest_gap(const std::vector<double>& times, double* at = nullptr)
    {
        double longest = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            if (times[i] - times[i - 1] <= longest) continue;
            longest = times[i] - times[i - 1];
            if (at) *at = times[i - 1];
        }
        return longest;
    }
    // The sound never stalls: not for a second and a half, nor much longer
    // than the picture does (a busy machine holds the whole box up at times).
    bool sound_never_stalls() const
    {
        return longest_gap(audio_times) < std::max(1.5, longest_gap(video_times) + 0.5);
    }
    std::string figures() const
    {
        double video_at = 0, audio_at = 0;
        const double video_gap = longest_gap(video_times, &video_at), audio_gap = longest_gap(audio_times, &audio_at);
        char text[240];
        snprintf(text, sizeof text,
                 "speed %.2fx, %zu video packets, %zu audio packets, longest gaps: video %.3f s (at %.3f s), audio "
                 "%.3f s (at %.3f s)",
                 speed, video_times.size(), audio_times.size(), video_gap, video_at, audio_gap, audio_at);
        return text;
    }
};

// ffmpeg takes both tracks over `transport` for `seconds` of stream: the
// video copied and the sound decoded, each packet listed (framecrc) on its
// standard output, and the sound written raw to `sound_file`.
std::vector<std::string> read_both_tracks(const BoxProcess& box, const char* transport, const std::string& sound_file,
                                          const char* seconds)
{
    return box.in_network({"ffmpeg", "-nostdin", "-v", "error", "-stats", "-rtsp_transport", transport, "-i", kUrl,
                           "-t", seconds, "-map", "0:v", "-map", "0:a", "-c:v", "copy", "-c:a", "pcm_s16le",
                           "-f", "framecrc", "-", "-t", seconds, "-map", "0:a", "-f", "s16le", "-ac", "2", "-ar",
                           std::to_string(kSoundRate), "-y", sound_file});
}

// Audio packets in ffmpeg's list so far.
int audio_packets(const std::string& framecrc)
{
    int n = 0;
    for (size_t at = 0; (at = framecrc.find("\n1,", at)) != std::string::npos; ++at) ++n;
    return n;
}

BothTracks both_tracks(int status, const std::string& framecrc, const std::string& err, const std::string& sound_file)
{
    BothTracks got;
    got.status = status;
    got.err = err;
    const size_t speed = err.rfind("speed=");
    if (speed != std::string::npos) got.speed = std::atof(err.c_str() + speed + 6);
    std::istringstream lines(framecrc);
    double time_base[2] = {1.0 / 90000, 1.0 / kSoundRate};
    for (std::string line; std::getline(lines, line);) {
        int stream = -1, num = 0, den = 0;
        long long dts = 0;
        if (sscanf(line.c_str(), "#tb %d: %d/%d", &stream, &num, &den) == 3) {
            if ((stream == 0 || stream == 1) && den > 0) time_base[stream] = double(num) / den;
        } else if (sscanf(line.c_str(), "%d, %lld,", &stream, &dts) == 2 && (stream == 0 || stream == 1)) {
            (stream == 0 ? got.video_times : got.audio_times).push_back(double(dts) * time_base[stream]);
        }
    }
    got.sound = TempDir::read_file(sound_file);
    return got;
}

// Where a tone is loud in `sound` (byte offsets of the first and the last
// sample of the left channel at 1000 or more); {npos, 0} when nowhere.
std::pair<size_t, size_t> loud_part(const std::string& sound)
{
    size_t first = std::string::npos, last = 0;
    for (size_t at = 0; at + 4 <= sound.size(); at += 4) {
        int16_t left = 0;
        memcpy(&left, sound.data() + at, 2);
        if (std::abs(int(left)) < 1000) continue;
        first = std::min(first, at);
        last = at;
    }
    return {first, last};
}

// The largest sample of the left channel in sound[from, to) (byte offsets).
int loudest(const std::string& sound, size_t from, size_t to)
{
    int most = 0;
    for (size_t at = from & ~size_t{3}; at + 4 <= std::min(to, sound.size()); at += 4) {
        int16_t left = 0;
        memcpy(&left, sound.data() + at, 2);
        most = std::max(most, std::abs(int(left)));
    }
    return most;
}

// Sound in 10 ms windows of `sound` in which the tone is loud (the left
// channel reaching 1000 or more), in seconds: how much of it came out,
// whatever silence stands between.
double loud_seconds(const std::string& sound)
{
    constexpr size_t kWindow = kSoundRate / 100 * 4;
    size_t loud = 0;
    for (size_t at = 0; at + kWindow <= sound.size(); at += kWindow) loud += loudest(sound, at, at + kWindow) >= 1000;
    return double(loud) / 100;
}

// The box plays its sound into files (alsa_file_output).
NamespaceOptions sound_to_files(const TestRoot& root)
{
    alsa_file_output::write_config(root.dir());
    NamespaceOptions options;
    options.environment = {"ALSA_CONFIG_PATH=" + alsa_file_output::config_path(root.dir())};
    return options;
}

// A device that plays in real time, as the board's do: the file a device
// of the box writes is a pipe of a few milliseconds, read at the sound's
// rate, so that the box's writes wait for it. (A plain file takes whatever
// comes at once, and the box then never falls behind.)
class PacedSpeaker {
public:
    PacedSpeaker(const std::string& path, int bytes_a_second)
    {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        // Open for reading without a writer yet; held until the end, so that
        // the box may open the device again at any time.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        fcntl(fd_, F_SETPIPE_SZ, 4096);
        reader_ = std::thread([this, bytes_a_second] { read_paced(bytes_a_second); });
    }
    ~PacedSpeaker()
    {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ready() const { return fd_ >= 0; }
    std::string played()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return played_;
    }

private:
    // Every 10 ms, 10 ms of sound; a reader held up by a busy machine takes
    // what it missed, up to 100 ms.
    void read_paced(int bytes_a_second)
    {
        const auto tick = std::chrono::milliseconds(10);
        const size_t per_tick = size_t(bytes_a_second) / 100 / 4 * 4;
        std::vector<char> buffer(per_tick * 10);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            next += tick;
            std::this_thread::sleep_until(next);
            const auto now = std::chrono::steady_clock::now();
            size_t ticks = 1;
            while (next + tick <= now && ticks < 10) next += tick, ++ticks;
            if (next + tick <= now) next = now;
            const ssize_t got = read(fd_, buffer.data(), ticks * per_tick);
            if (got <= 0) continue;
            std::lock_guard<std::mutex> guard(lock_);
            played_.append(buffer.data(), size_t(got));
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string played_;
    std::thread reader_;
};

// A box serving its screen and sound (played into files), once it answers
// with both tracks.
class ServedScreen : public ScreenRestream {
protected:
    void SetUp() override
    {
        ScreenRestream::SetUp();
        if (IsSkipped()) return;
        serve_screen(root_);
        const NamespaceOptions options = sound_to_files(root_);
        before_box();
        if (HasFatalFailure()) return;
        box_ = std::make_unique<BoxProcess>(root_, options);
        const std::string streams = probe_streams(*box_);
        ASSERT_NE(streams.find("codec_name=aac|sample_rate=44100|channels=2"), std::string::npos)
            << streams << box_->output();
    }
    virtual void before_box() {}

    TestRoot root_;
    std::unique_ptr<PacedSpeaker> speaker_; // ended after the box
    std::unique_ptr<BoxProcess> box_;
};
using ScreenRestreamTracks = ServedScreen;
using ScreenRestreamRecording = ServedScreen;

// The box's HDMI output plays in real time.
class ScreenRestreamSound : public ServedScreen {
protected:
    void before_box() override
    {
        speaker_ = std::make_unique<PacedSpeaker>(alsa_file_output::hdmi_file(root_.dir()), kSoundRate * 4);
        ASSERT_TRUE(speaker_->ready()) << strerror(errno);
    }
};

// A multishow sender of the RTSP type with nothing to play: its sound track
// still carries silence at its rate, so ffmpeg taking both tracks gets them
// in step and in real time, over TCP and UDP.
TEST_F(ScreenRestreamTracks, BothTracksRunInRealTimeAndInStepWhileNothingPlays)
{
    BoxProcess& box = *box_;
    TempDir dir;
    const std::string sound_file = dir.path("sound.raw");
    const int seconds = 3;
    const double bytes_a_second = kSoundRate * 4;
    for (const char* transport : {"tcp", "udp"}) {
        ProgramRun run = run_program(read_both_tracks(box, transport, sound_file, std::to_string(seconds).c_str()),
                                     std::chrono::seconds(40));
        const BothTracks got = both_tracks(run.status, run.out, run.err, sound_file);
        EXPECT_EQ(got.status, 0) << transport << ": " << seconds << " s of stream not read in 40 s, " << got.figures()
                                 << "\n" << got.err;
        EXPECT_GE(got.speed, 0.5) << transport << ": " << got.figures();
        // Both tracks, each for about the time asked: the video at up to the
        // screen's 30 or so pictures a second, the sound at its rate of AAC
        // frames, less the time a busy machine held the whole box up (the
        // longest gap between pictures).
        const double time_run = seconds - BothTracks::longest_gap(got.video_times);
        EXPECT_GE(got.video_times.size(), size_t(seconds * 5)) << transport << ": " << got.figures();
        EXPECT_GE(double(got.audio_times.size()), 0.5 * time_run / kAacFrame) << transport << ": " << got.figures();
        EXPECT_GE(double(got.sound.size()), 0.5 * time_run * bytes_a_second) << transport << ": " << got.figures();
        EXPECT_TRUE(got.sound_never_stalls()) << transport << ": " << got.figures();
        EXPECT_LT(loudest(got.sound, 0, got.sound.size()), 100) << transport << ": the box plays nothing";
    }

    // In step: a player counts each track from its first packet, so a
    // client's sound must begin with its pictures. ffprobe lists the packets
    // as they come, a picture once the next one begins to arrive: the sound
    // listed before the first picture spans at most the time between the
    // first two (the box stamps both tracks from one clock).
    ProgramRun order = run_program(box.in_network({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                                  "packet=stream_index,pts_time", "-of", "csv=p=0", "-read_intervals",
                                                  "%+#120", kUrl}),
                                   std::chrono::seconds(40));
    std::vector<double> pictures;
    double sound_before = 0; // the time of the last sound listed before the first picture
    std::istringstream packets(order.out);
    for (std::string line; std::getline(packets, line);) {
        const double time = std::atof(line.c_str() + std::min(line.size(), size_t(2))); // "N/A": 0, the start
        if (line.rfind("0,", 0) == 0) pictures.push_back(time);
        if (line.rfind("1,", 0) == 0 && pictures.empty()) sound_before = time;
    }
    ASSERT_GE(pictures.size(), 2u) << order.out << order.err;
    EXPECT_LT(sound_before, pictures[1] - pictures[0] + 0.15) << "sound that leads the pictures:\n" << order.out;
}

#ifdef MSG_SENDER
// A sender plays a 1 kHz tone of two seconds while ffmpeg reads both
// tracks. Its first half second comes at once, as a sender's sound comes
// that waited for the box to take it (the audio socket is read from once
// the box has handled the sender's start, or after the box was held up):
// the speaker skips what came too long ago to be played in time, but the
// restream carries the whole tone, at its pitch, between silence before and
// after, and the sound track never stalls as the tone starts and stops. The
// sender gives the box time to take its start before the tone, and stays
// while it is played out, so that a busy machine changes neither.
TEST_F(ScreenRestreamSound, ASendersSoundComesOutWhole)
{
    BoxProcess& box = *box_;
    TempDir dir;
    const std::string sound_file = dir.path("sound.raw");
    const double bytes_a_second = kSoundRate * 4;
    const double tone_seconds = 2;
    const std::string tone = dir.path("tone.raw");
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                           "sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(tone_seconds), "-ac",
                           "2", "-f", "s16le", "-y", tone})
                  .status,
              0);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    Program reader(read_both_tracks(box, "tcp", sound_file, "60"));
    const auto audio_read = [&] {
        std::this_thread::sleep_for(50ms);
        return audio_packets(reader.out());
    };
    ASSERT_TRUE(wait_until([&] { return audio_read() >= 20 || !reader.running(); }, 40s)) << reader.err();
    ProgramRun sender = run_sender(box, {"--name", "lecturer", "--heartbeat", "2", "--audio", tone, "--rate", "44100",
                                         "--audio-lead", "0.5", "hello", "vstart", "astart", "idle:2", "audio",
                                         "idle:2"});
    EXPECT_EQ(sender.status, 0) << sender.out << sender.err;
    // The track goes on after the tone: half a second of silence comes out.
    const auto silence_after_tone = [&] {
        std::this_thread::sleep_for(100ms);
        const std::string sound = TempDir::read_file(sound_file);
        const auto [first, last] = loud_part(sound);
        return first != std::string::npos && double(sound.size() - last) >= 0.5 * bytes_a_second;
    };
    EXPECT_TRUE(wait_until([&] { return silence_after_tone() || !reader.running(); }, 40s));
    // Stopped as a viewer would stop it (ffmpeg then ends its files, with status 255).
    kill(reader.pid(), SIGINT);
    const int status = reader.wait(30s);
    const BothTracks got = both_tracks(status, reader.out(), reader.err(), sound_file);
    EXPECT_NE(got.status, -1) << got.err;
    EXPECT_GE(got.speed, 0.5) << got.figures();
    EXPECT_TRUE(got.sound_never_stalls()) << got.figures();
    EXPECT_NEAR(tone_pitch(got.sound, kSoundRate), 1000.0, 20.0) << got.figures();
    // Where the tone is loud, and silence on both sides of it.
    const auto [first_loud, last_loud] = loud_part(got.sound);
    ASSERT_NE(first_loud, std::string::npos) << "no tone in " << got.sound.size() << " bytes; " << got.figures();
    EXPECT_GE(double(first_loud), 0.3 * bytes_a_second) << "silence before the tone";
    EXPECT_GE(double(got.sound.size() - last_loud), 0.5 * bytes_a_second) << "silence after the tone";
    // (The coded tone rises and falls over a frame or two at its edges.)
    const size_t edge = size_t(0.05 * bytes_a_second);
    EXPECT_LT(loudest(got.sound, 0, first_loud > edge ? first_loud - edge : 0), 100);
    EXPECT_LT(loudest(got.sound, last_loud + edge, got.sound.size()), 100);
    // All of it.
    const double played = loud_seconds(speaker_->played());
    printf("of the %.1f s tone: %.2f s on the restream, %.2f s from the speaker\n", tone_seconds,
           loud_seconds(got.sound), played);
    EXPECT_NEAR(loud_seconds(got.sound), tone_seconds, 0.2)
        << "the box's speaker played " << played << " s of it; " << got.figures();
}
#endif

#if defined(MSG_SENDER) && defined(ALSA_SPEAKER)
// The box plays its sound on speakers that play in real time, as a board's
// do, and that tell when each sample was heard.
class ScreenRestreamInStep : public ServedScreen {
protected:
    void before_box() override { alsa_file_output::write_speaker_config(root_.dir(), ALSA_SPEAKER); }
};

double median(std::vector<double> values)
{
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Where something turns on: the times of the first of each run of levels at
// or over `threshold` that follows at least a second without one.
std::vector<double> onsets(const std::vector<std::pair<double, double>>& levels, double threshold)
{
    std::vector<double> found;
    double last_on = -1e9;
    for (const auto& [time, level] : levels) {
        if (level < threshold) continue;
        if (time - last_on >= 1.0) found.push_back(time);
        last_on = time;
    }
    return found;
}

// The onsets of a beep in 16-bit sound (`channels` interleaved, the first
// taken), each frame at time(frame): where it reaches half its loudest (the
// box plays it at its own volume).
template <typename TimeOf>
std::vector<double> beep_onsets(const std::string& pcm, int channels, TimeOf time_of)
{
    const size_t step = size_t(2 * channels);
    std::vector<int> samples;
    for (size_t at = 0; at + step <= pcm.size(); at += step) {
        int16_t sample = 0;
        memcpy(&sample, pcm.data() + at, 2);
        samples.push_back(std::abs(int(sample)));
    }
    const int loudest = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    std::vector<std::pair<double, double>> levels;
    for (size_t frame = 0; frame < samples.size(); ++frame)
        if (loudest >= 1000 && samples[frame] >= loudest / 2) levels.emplace_back(time_of(frame), 1.0);
    return onsets(levels, 1.0);
}

// From each flash to the beep that starts nearest it (within a second), in
// seconds, in the order of the flashes; flashes before `from` or after `to`
// are left out.
std::vector<double> flash_to_beep(const std::vector<double>& flashes, const std::vector<double>& beeps,
                                  double from = -1e18, double to = 1e18)
{
    std::vector<double> offsets;
    for (double flash : flashes) {
        if (flash < from || flash > to) continue;
        double best = NAN;
        for (double beep : beeps)
            if (std::abs(beep - flash) < 1.0 && !(std::abs(beep - flash) >= std::abs(best))) best = beep - flash;
        if (!std::isnan(best)) offsets.push_back(best);
    }
    return offsets;
}

// How much later the beep comes at the end than at the start: the median of
// the last third of the offsets less that of the first third.
// The step over the last third of a run of offsets.
double at_end(const std::vector<double>& offsets)
{
    const size_t third = offsets.size() / 3;
    if (third == 0) return NAN;
    return median({offsets.end() - third, offsets.end()});
}

double growth(const std::vector<double>& offsets)
{
    const size_t third = offsets.size() / 3;
    if (third == 0) return NAN;
    return at_end(offsets) - median({offsets.begin(), offsets.begin() + third});
}

std::string listed(const std::vector<double>& offsets)
{
    std::string text;
    char one[16];
    for (double o : offsets) {
        snprintf(one, sizeof one, " %.3f", o);
        text += one;
    }
    return text;
}

// A copy of the stream decoded on its own time line, as a player lays the
// two tracks out by their times (the sound placed by its timestamps, padded
// or cut where they say so): the brightness of each picture into
// <copy>.pictures, the sound into <copy>.sound.
std::unique_ptr<Program> decode_copy(const std::string& copy)
{
    return std::make_unique<Program>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-v", "error", "-i", copy, "-map", "0:v", "-vf",
        "scale=64:36,signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=" + copy + ".pictures", "-f",
        "null", "-", "-map", "0:a", "-af", "aresample=async=1:min_hard_comp=0.001:first_pts=0", "-ac", "1", "-ar",
        std::to_string(kSoundRate), "-f", "s16le", "-y", copy + ".sound"});
}

// The flashes and beeps of a decoded copy: from each flash to its beep.
std::vector<double> copy_offsets(const std::string& copy)
{
    // "frame:N pts:P pts_time:T" and then "lavfi.signalstats.YAVG=V", a picture each.
    std::vector<std::pair<double, double>> lumas;
    double time = 0;
    std::istringstream lines(TempDir::read_file(copy + ".pictures"));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("pts_time:");
        if (at != std::string::npos) time = std::atof(line.c_str() + at + 9);
        if (line.rfind("lavfi.signalstats.YAVG=", 0) == 0) lumas.emplace_back(time, std::atof(line.c_str() + 23));
    }
    const std::vector<double> flashes = onsets(lumas, 128);
    const std::vector<double> beeps =
        beep_onsets(TempDir::read_file(copy + ".sound"), 1, [](size_t frame) { return double(frame) / kSoundRate; });
    return flash_to_beep(flashes, beeps);
}

// The middle of the box's screen, watched on a thread of its own: when it
// turns white (CLOCK_MONOTONIC seconds).
class ScreenWatch {
public:
    explicit ScreenWatch(std::string path) : path_(std::move(path)), thread_([this] { watch(); }) {}
    ~ScreenWatch()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<double> flashes()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return onsets(lumas_, 128);
    }

private:
    void watch()
    {
        std::vector<uint32_t> rgb;
        VirtualScreen header;
        while (!stop_) {
            if (read_virtual_screen_points(path_, {{960, 540}}, rgb, header) == 0 && rgb.size() == 1) {
                const double time =
                    std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                const uint32_t c = rgb[0];
                std::lock_guard<std::mutex> guard(lock_);
                lumas_.emplace_back(time, 0.299 * (c >> 16 & 0xff) + 0.587 * (c >> 8 & 0xff) + 0.114 * (c & 0xff));
            }
            // The pace of the watch: a picture stays on the screen 16 ms or more.
            std::this_thread::sleep_for(2ms);
        }
    }

    std::string path_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::pair<double, double>> lumas_;
    std::thread thread_;
};

// A cast clip whose picture flashes white as a 1 kHz beep starts, every 2 s:
// on the box's own output (the composed screen, the HDMI speaker) the beep
// comes some time after the flash, and in copies of /live made over TCP and
// over UDP for a minute at once it comes as long after, within 40 ms, and
// no later at the end of the copy than at its start.
TEST_F(ScreenRestreamInStep, TheRestreamKeepsTheBoxsOwnStepOfPictureAndSound)
{
    BoxProcess& box = *box_;
    TempDir dir;
    constexpr int kClipSeconds = 80;
    constexpr int kCopySeconds = 60;
    const std::string clip_video = dir.path("clip.h264"), clip_sound = dir.path("clip.raw");
    ASSERT_TRUE(make_stream(clip_video, "h264",
                            "color=c=black:s=640x360:r=30,drawbox=c=white:t=fill:enable='lt(mod(t,2),0.3)'",
                            kClipSeconds * 30));
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                           "aevalsrc=exprs='if(lt(mod(t,2),0.3),0.5*sin(2*PI*1000*t),0)':s=44100:d=" +
                               std::to_string(kClipSeconds),
                           "-ac", "2", "-f", "s16le", "-y", clip_sound})
                  .status,
              0);

    ScreenWatch screen(root_.path("/tmp/vdrm/screen"));
    ASSERT_TRUE(wait_listening(box)) << box.output();
    Program sender(sender_command(box, {"--name", "lecturer", "--cap", "3,1,7", "--heartbeat", "2", "--video",
                                        clip_video, "--audio", clip_sound, "--rate", "44100", "hello", "vstart",
                                        "astart", "media", "idle:1"}));
    // The clip is on the screen: its flash shows.
    ASSERT_TRUE(wait_until([&] { return !screen.flashes().empty(); }, 60s))
        << "no flash on the screen\n" << sender.out() << sender.err() << box.output();

    // Two viewers copy /live at once, over TCP and over UDP.
    const std::vector<std::string> transports = {"tcp", "udp"};
    const auto copy_begun = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Program>> copies;
    for (const std::string& transport : transports)
        copies.push_back(std::make_unique<Program>(
            box.in_network({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", kUrl, "-c",
                            "copy", "-t", std::to_string(kCopySeconds), "-y", dir.path(transport + ".mkv")})));
    std::vector<int> statuses;
    for (auto& copy : copies) statuses.push_back(copy->wait(std::chrono::seconds(kCopySeconds + 90)));
    const auto copy_ended = std::chrono::steady_clock::now();
    const std::vector<double> screen_flashes = screen.flashes();

    // The box's own step, over the time of the copies.
    const auto played = alsa_file_output::PlayedSound::read(alsa_file_output::hdmi_file(root_.dir()));
    const std::vector<double> beeps =
        beep_onsets(played.pcm, 2, [&](size_t frame) { return played.heard_at(frame); });
    const auto seconds = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    const std::vector<double> own = flash_to_beep(screen_flashes, beeps, seconds(copy_begun), seconds(copy_ended));
    ASSERT_GE(own.size(), 10u) << screen_flashes.size() << " flashes and " << beeps.size()
                               << " beeps on the box's output; offsets:" << listed(own) << "\n"
                               << sender.out() << sender.err() << box.output();
    const double own_step = median(own), own_growth = growth(own);
    printf("box's output: beep after flash %.3f s (grows %.3f s):%s\n", own_step, own_growth, listed(own).c_str());

    // Both copies decoded at once.
    std::vector<std::unique_ptr<Program>> decodes;
    for (const std::string& transport : transports)
        decodes.push_back(decode_copy(dir.path(transport + ".mkv")));
    for (size_t i = 0; i < transports.size(); ++i) {
        const std::string& transport = transports[i];
        SCOPED_TRACE(transport);
        EXPECT_EQ(statuses[i], 0) << copies[i]->err();
        EXPECT_EQ(decodes[i]->wait(std::chrono::seconds(180)), 0) << decodes[i]->err();
        const std::vector<double> offsets = copy_offsets(dir.path(transport + ".mkv"));
        ASSERT_GE(offsets.size(), 10u) << "offsets:" << listed(offsets);
        const double step = median(offsets), grown = growth(offsets);
        printf("%s copy: beep after flash %.3f s (grows %.3f s):%s\n", transport.c_str(), step, grown,
               listed(offsets).c_str());
        EXPECT_NEAR(step, own_step, 0.040) << "beep after flash: " << step << " s in the copy, " << own_step
                                           << " s on the box's output\ncopy:" << listed(offsets)
                                           << "\nbox:" << listed(own);
        // Still in step at the end of the copy: a stamp pushed ahead that
        // never comes back leaves the copy further behind the longer it runs.
        // (Compared with the box's own end rather than its growth: the box's
        // own step may jump once, a speaker's underrun, and a jump near a
        // third's edge moves one list's first third and not the other's.)
        EXPECT_NEAR(at_end(offsets), at_end(own), 0.040)
            << "at the end of the copy the beep came " << at_end(offsets) << " s after the flash, on the box's output "
            << at_end(own) << " s (over the copy it fell behind by " << grown << " s, on the box's output by "
            << own_growth << " s)\ncopy:" << listed(offsets) << "\nbox:" << listed(own);
    }
}
#endif

// ffmpeg copies eight seconds of both tracks into Matroska and into MP4, as
// a viewer records the stream: ffprobe and ffmpeg read each file, its two
// streams and every packet of each in order of time, and decode it, without
// a complaint.
TEST_F(ScreenRestreamRecording, ACopyOfTheStreamIsAFilePlayersRead)
{
    BoxProcess& box = *box_;
    TempDir dir;
    for (const char* kind : {"mkv", "mp4"}) {
        SCOPED_TRACE(kind);
        const std::string file = dir.path(std::string("copy.") + kind);
        ProgramRun copy = run_program(box.in_network({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                                     "-i", kUrl, "-c", "copy", "-t", "8", "-y", file}),
                                      std::chrono::seconds(90));
        ASSERT_EQ(copy.status, 0) << copy.err;
        ProgramRun probe = run_program(
            {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "csv=p=0", file});
        EXPECT_EQ(probe.err, "");
        EXPECT_EQ(probe.out, "h264,video\naac,audio\n");
        ProgramRun packets = run_program(
            {"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts_time", "-of", "csv=p=0", file});
        EXPECT_EQ(packets.err, "");
        double last[2] = {-1, -1};
        int out_of_order = 0;
        std::istringstream lines(packets.out);
        for (std::string line; std::getline(lines, line);) {
            int stream = -1;
            double time = 0;
            if (sscanf(line.c_str(), "%d,%lf", &stream, &time) != 2 || stream < 0 || stream > 1) continue;
            if (time <= last[stream]) ++out_of_order;
            last[stream] = time;
        }
        EXPECT_EQ(out_of_order, 0) << "packets not later than the one before in their track";
        // Eight seconds of stream: a busy machine may hold the box up for a
        // second or so of it.
        EXPECT_GE(last[0], 6.0) << "video";
        EXPECT_GE(last[1], 6.0) << "sound";
        // Decoded on the file's own time base: the box's pictures come as the
        // screen is taken, not at a fixed rate, and ffmpeg otherwise puts them
        // on a grid of the rate it guessed from the copy's first pictures
        // (lower when a busy machine held the box up then), where two
        // pictures 33 ms apart may fall on one point, and it complains.
        ProgramRun decode = run_program(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-enc_time_base", "-1", "-f", "null", "-"});
        EXPECT_EQ(decode.status, 0);
        EXPECT_EQ(decode.err, "");
    }
}

} // namespace
