#pragma once

// Test streams made and read by Debian's ffmpeg and ffprobe: the reference
// every decoder test compares with.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/program.h"

inline bool have_ffmpeg() { return installed("ffmpeg") && installed("ffprobe"); }

// An Annex-B H.264 ("h264") or H.265 ("hevc") stream of `frames` frames of a
// lavfi source (e.g. "testsrc2=s=640x360:r=30") as a live sender makes it: no
// B-frames, parameter sets before every key frame, a key frame every `gop`
// frames. Returns false when ffmpeg fails.
inline bool make_stream(const std::string& file, const std::string& codec, const std::string& source, int frames,
                        int gop = 30, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                     "lavfi", "-i", source, "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p"};
    if (codec == "h264") {
        for (const char* a : {"-c:v", "libx264", "-bf", "0", "-g"}) args.push_back(a);
        args.push_back(std::to_string(gop));
    } else {
        for (const char* a : {"-c:v", "libx265", "-x265-params"}) args.push_back(a);
        args.push_back("log-level=error:bframes=0:repeat-headers=1:keyint=" + std::to_string(gop));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& a : {std::string("-f"), codec, file}) args.push_back(a);
    return run_program(args).status == 0;
}

// Splits Annex-B data into NAL units without start codes and trailing zeros.
inline std::vector<std::string> nal_units(const std::string& s)
{
    std::vector<std::string> out;
    size_t at = s.find(std::string("\0\0\1", 3));
    while (at != std::string::npos) {
        size_t start = at + 3;
        size_t next = s.find(std::string("\0\0\1", 3), start);
        size_t end = next == std::string::npos ? s.size() : next;
        while (end > start && s[end - 1] == 0) --end;
        out.push_back(s.substr(start, end - start));
        at = next;
    }
    return out;
}

inline std::vector<uint8_t> read_bytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Values of `key=` in one "a=1|b=2" line of ffprobe's compact output.
inline long compact_value(const std::string& line, const std::string& key)
{
    size_t at = ("|" + line).find("|" + key + "=");
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + key.size() + 1, nullptr, 10);
}

// The file's access units, as ffprobe's parser cuts them.
inline std::vector<std::vector<uint8_t>> probe_access_units(const std::string& file)
{
    std::vector<uint8_t> bytes = read_bytes(file);
    std::istringstream lines(run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "packet=pos,size", "-of", "compact=p=0", file})
                                 .out);
    std::vector<std::vector<uint8_t>> units;
    for (std::string line; std::getline(lines, line);) {
        long pos = compact_value(line, "pos"), size = compact_value(line, "size");
        if (pos < 0 || size <= 0 || static_cast<size_t>(pos + size) > bytes.size()) continue;
        units.emplace_back(bytes.begin() + pos, bytes.begin() + pos + size);
    }
    return units;
}

// Width and height of every frame ffprobe decodes from the file, in order.
inline std::vector<std::pair<int, int>> probe_frame_sizes(const std::string& file)
{
    std::istringstream lines(run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "frame=width,height", "-of", "compact=p=0", file})
                                 .out);
    std::vector<std::pair<int, int>> sizes;
    for (std::string line; std::getline(lines, line);) {
        long w = compact_value(line, "width"), h = compact_value(line, "height");
        if (w > 0 && h > 0) sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
    }
    return sizes;
}

// The frames of a stream decoded by ffmpeg to packed NV12 (w * h * 3 / 2
// bytes each, one after the other).
inline std::string ffmpeg_nv12(const std::string& file)
{
    return run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file, "-f", "rawvideo",
                        "-pix_fmt", "nv12", "-"})
        .out;
}
