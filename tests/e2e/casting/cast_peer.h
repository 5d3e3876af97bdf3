#pragma once

// Casting test senders and their clips for end-to-end tests: a clip whose
// halves have a colour each (as ffmpeg decodes it), the windows of the
// landscape layouts of a 1920 x 1080 screen, whether a window shows a clip,
// and the test sender casting a clip in the box's network.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "drm/virtual_screen.h"
#include "e2e/msgsrv/sender_peer.h"

namespace e2e {

// Four minutes with a key frame every second: a sender's picture keeps
// coming for longer than the test runs.
constexpr int kFps = 10;
constexpr int kClipFrames = 2400;
constexpr int kClipWidth = 320;
constexpr int kClipHeight = 180;

// A clip whose left and right halves have a colour each, as ffmpeg decodes
// its first frame (0xRRGGBB).
struct Clip {
    std::string file;
    bool h265 = false;
    uint32_t left = 0;
    uint32_t right = 0;
};

inline uint32_t rgb24_at(const std::string& pixels, int x, int y)
{
    const size_t at = (static_cast<size_t>(y) * kClipWidth + x) * 3;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(pixels[at + i])); };
    return byte(0) << 16 | byte(1) << 8 | byte(2);
}

inline bool make_clip(const std::string& file, const std::string& codec, uint32_t left, uint32_t right, Clip& out)
{
    char source[200];
    snprintf(source, sizeof source, "color=c=0x%06x:s=%dx%d:r=%d,drawbox=x=%d:y=0:w=%d:h=%d:color=0x%06x:t=fill",
             left, kClipWidth, kClipHeight, kFps, kClipWidth / 2, kClipWidth / 2, kClipHeight, right);
    if (!make_stream(file, codec, source, kClipFrames, kFps, {"-preset", "ultrafast"})) return false;
    ProgramRun first = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file,
                                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (first.status != 0 || first.out.size() != static_cast<size_t>(kClipWidth * kClipHeight * 3)) return false;
    out.file = file;
    out.h265 = codec == "hevc";
    out.left = rgb24_at(first.out, kClipWidth / 4, kClipHeight / 2);
    out.right = rgb24_at(first.out, kClipWidth * 3 / 4, kClipHeight / 2);
    return true;
}

inline bool near(uint32_t got, uint32_t want)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)) > 20) return false;
    return true;
}

struct Rect {
    uint32_t x, y, w, h;
};

// Window `ch` of a 1920 x 1080 screen showing `total` sources side by side
// (the landscape grid: left to right, then top to bottom).
inline Rect window_of(int total, int ch)
{
    const uint32_t column = ch % 3, row = ch / 3, n = static_cast<uint32_t>(ch);
    switch (total) {
    case 1: return {0, 0, 1920, 1080};
    case 2: return {n * 960, 0, 960, 1080};
    case 3: return ch < 2 ? Rect{n * 960, 0, 960, 540} : Rect{480, 540, 960, 540};
    case 4: return {(n % 2) * 960, (n / 2) * 540, 960, 540};
    case 5:
    case 6: return {column * 640, row * 540, 640, 540};
    default: return {column * 640, row * 360, 640, 360};
    }
}

// The middle of the left and of the right half of a 16:9 picture fitted
// into the window: both inside the picture whatever the margins.
inline bool window_shows(const VirtualScreen& s, int total, int ch, const Clip& clip, std::string* seen)
{
    const Rect w = window_of(total, ch);
    const uint32_t left = s.rgb(w.x + w.w / 4, w.y + w.h / 2), right = s.rgb(w.x + w.w * 3 / 4, w.y + w.h / 2);
    char text[96];
    snprintf(text, sizeof text, "window %d of %d: %06x %06x (clip %06x %06x); ", ch, total, left, right, clip.left,
             clip.right);
    if (seen) *seen += text;
    return near(left, clip.left) && near(right, clip.right);
}

// Waits until window i of the layout for the clips' count shows `clips[i]`
// on the screen of the root; `seen` says what each window showed last.
inline bool windows_show(const TestRoot& root, const std::vector<const Clip*>& clips, std::string* seen)
{
    VirtualScreen screen;
    return wait_until(
        [&] {
            if (read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) != 0) return false;
            seen->clear();
            bool all = true;
            for (size_t i = 0; i < clips.size(); ++i)
                all = window_shows(screen, static_cast<int>(clips.size()), static_cast<int>(i), *clips[i], seen) && all;
            return all;
        },
        std::chrono::seconds(60));
}

// A test sender on the box's network, casting its clip until it leaves.
class Sender {
public:
    Sender(const BoxProcess& box, const std::string& name, const Clip& clip, std::vector<std::string> options = {})
    {
        // Offering only the clip's codec (protocol flags: 1 H.264, 2 H.265)
        // and every size class.
        std::vector<std::string> args = {"--name", name,  "--cap",     clip.h265 ? "3,2,7" : "3,1,7",
                                         "--heartbeat", "2", "--fps", std::to_string(kFps),
                                         "--video", clip.file};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"hello", "vstart", "video"});
        program_ = std::make_unique<Program>(sender_command(box, args));
    }

    bool running() const { return program_ && program_->running(); }
    std::string out() const { return program_ ? program_->out() + program_->err() : std::string(); }

    // The last encoder reset the box sent, as the sender printed it
    // ("class=5 rate=4096"); empty before any.
    std::string last_reset() const
    {
        const std::string text = program_ ? program_->out() : std::string();
        const std::string mark = "encoder reset ";
        const size_t at = text.rfind(mark);
        if (at == std::string::npos) return "";
        const size_t end = text.find('\n', at);
        return text.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    }

    // Killed: its connection closes, as when a laptop goes away.
    void leave() { program_.reset(); }

private:
    std::unique_ptr<Program> program_;
};

} // namespace e2e
