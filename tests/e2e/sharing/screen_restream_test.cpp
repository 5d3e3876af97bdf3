// A multishow sender of the RTSP type serves its own screen: ffprobe,
// ffmpeg and GStreamer's rtspsrc, in the box's network namespace, play
// rtsp://127.0.0.1/live over TCP and UDP; after the output changes size,
// a client that joins gets an SDP and a stream of the new size.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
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
    return run_program(box.in_network({"env", "HOME=" + dir.path(), "XDG_CACHE_HOME=" + dir.path("cache"),
                                       "XDG_CONFIG_HOME=" + dir.path("config"), "GSETTINGS_BACKEND=memory",
                                       "gst-launch-1.0", "-q", "rtspsrc", "location=" + kUrl,
                                       std::string("protocols=") + protocols, "!", "rtph264depay", "!",
                                       "video/x-h264,stream-format=byte-stream,alignment=au", "!", "identity",
                                       "eos-after=" + std::to_string(units), "!", "filesink", "location=" + dir.path(file)}),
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
TEST_F(ScreenRestream, AClientJoiningAfterTheOutputChangedSizeGetsTheNewStream)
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
