#pragma once

// The HDMI input of a box under test: the receiver chip's status files and
// the raw picture and sound the capture device gives, made with ffmpeg and
// written into the box's root; what the screen shows, compared with ffmpeg.

#include <cstdio>
#include <fstream>
#include <string>

#include "box_harness.h"
#include "common/program.h"
#include "drm/virtual_screen.h"

namespace e2e {

// A file of the root replaced whole, as a reader must never see it half written.
inline void replace_file(const TestRoot& root, const std::string& absolute, const std::string& content)
{
    root.write(absolute + ".new", content);
    std::rename(root.path(absolute + ".new").c_str(), root.path(absolute).c_str());
}

// The chip's stable status as its driver writes it: "stable wH wL hH hL fps" (hex bytes).
inline void chip_signal(const TestRoot& root, int stable, unsigned w, unsigned h, unsigned fps)
{
    char line[64];
    snprintf(line, sizeof line, "%d %x %x %x %x %x\n", stable, w >> 8, w & 0xff, h >> 8, h & 0xff, fps);
    replace_file(root, "/sys/class/sii9293/sii9293_stable_status", line);
}

inline void chip_audio(const TestRoot& root, int code)
{
    replace_file(root, "/sys/class/sii9293/sii9293_audio_sr", std::to_string(code) + "\n");
}

// One NV12 frame of w x h made by an ffmpeg lavfi graph of that size, as
// raw bytes; empty on failure.
inline std::string nv12_frame(const std::string& source, unsigned w, unsigned h)
{
    ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  source, "-frames:v", "1",
                                  "-pix_fmt", "nv12", "-f", "rawvideo", "-"});
    return run.status == 0 && run.out.size() == size_t{w} * h * 3 / 2 ? run.out : std::string();
}

// The capture device's pictures: a file of raw frames at its node in the
// root, replaced whole (a new file, so a running capture keeps the old one).
inline void input_pictures(const TestRoot& root, const std::string& frames) { replace_file(root, "/dev/video0", frames); }

// The capture device's pictures changed under a running capture: the same
// file written over, which it reads again for every picture (one picture
// may come half old, half new).
inline bool rewrite_in_place(const TestRoot& root, const std::string& absolute, const std::string& frames)
{
    std::fstream file(root.path(absolute), std::ios::binary | std::ios::in | std::ios::out);
    file.write(frames.data(), static_cast<std::streamsize>(frames.size()));
    return static_cast<bool>(file.flush());
}

// The screen as ffmpeg reads raw pictures (bgr0), in `file`; false when unreadable.
inline bool dump_screen(const std::string& screen_file, const std::string& file, unsigned& w, unsigned& h)
{
    VirtualScreen s;
    if (read_virtual_screen(screen_file, s) != 0 || s.width == 0) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (uint32_t y = 0; y < s.height; ++y)
        out.write(reinterpret_cast<const char*>(s.pixels.data()) + size_t{y} * s.stride, size_t{s.width} * 4);
    w = s.width;
    h = s.height;
    return static_cast<bool>(out);
}

// ffmpeg's PSNR (dB, the average over Y, U and V) of a raw picture file
// against a raw NV12 source frame scaled to the picture's size; -1 when it
// cannot tell.
inline double psnr_of(const std::string& picture, const char* picture_format, unsigned w, unsigned h,
                      const std::string& source_nv12, unsigned sw, unsigned sh)
{
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string filter = "[0:v]format=yuv420p[a];[1:v]scale=" + std::to_string(w) + ":" + std::to_string(h) +
                               ":flags=bilinear,format=yuv420p[b];[a][b]psnr";
    ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-f", "rawvideo",
                                  "-pix_fmt", picture_format, "-s", size, "-i", picture, "-f", "rawvideo", "-pix_fmt",
                                  "nv12", "-s", std::to_string(sw) + "x" + std::to_string(sh), "-i", source_nv12,
                                  "-lavfi", filter, "-f", "null", "-"});
    const size_t at = run.err.find("average:");
    if (run.status != 0 || at == std::string::npos) return -1;
    if (run.err.compare(at + 8, 3, "inf") == 0) return 100;
    return std::strtod(run.err.c_str() + at + 8, nullptr);
}

} // namespace e2e
