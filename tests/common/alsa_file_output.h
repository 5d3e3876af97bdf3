#pragma once

// The box's two playback devices on a PC: a root gets the kernel's device
// list with the board's HDMI output (card 0) and codec (card 2, device 1),
// and an ALSA configuration in which every "hw:C,D" device is ALSA's file
// plugin over the null device, writing what is played, raw, to
// <root>/alsa/hw-C-D.raw. The box's process must run with
// ALSA_CONFIG_PATH=<root>/etc/asound.conf.

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace alsa_file_output {

// The devices' names as the box opens them.
constexpr const char* kHdmiDevice = "hw:0,0";
constexpr const char* kCodecDevice = "hw:2,1";

inline std::string config_path(const std::string& root) { return root + "/etc/asound.conf"; }
// The raw file a device ("hw:C,D") writes.
inline std::string played_file(const std::string& root, int card, int device)
{
    return root + "/alsa/hw-" + std::to_string(card) + "-" + std::to_string(device) + ".raw";
}
inline std::string hdmi_file(const std::string& root) { return played_file(root, 0, 0); }
inline std::string codec_file(const std::string& root) { return played_file(root, 2, 1); }

// The kernel's list as the board shows it: a card without playback first,
// the HDMI output, an unrelated capture line, then the codec as device 1 of card 2.
inline const char* kPcmList =
    "00-00: rockchip,hdmi i2s-hifi-0 : rockchip,hdmi i2s-hifi-0 : playback 1\n"
    "01-00: rockchip,dmic pdm-dmic-0 : rockchip,dmic pdm-dmic-0 : capture 1\n"
    "02-00: fe410000.i2s-rk817-hifi rk817-hifi-0 : : capture 1\n"
    "02-01: fe410000.i2s-rk817-hifi rk817-hifi-0 : fe410000.i2s-rk817-hifi rk817-hifi-0 : playback 1\n";

inline void write_config(const std::string& root, const std::string& pcm_list = kPcmList)
{
    TempDir::write_file(root + "/proc/asound/pcm", pcm_list);
    TempDir::write_file(root + "/alsa/.keep", "");
    TempDir::write_file(config_path(root),
                        "pcm.hw {\n"
                        "    @args [ CARD DEV SUBDEV ]\n"
                        "    @args.CARD { type string }\n"
                        "    @args.DEV { type integer }\n"
                        "    @args.SUBDEV { type integer default -1 }\n"
                        "    type file\n"
                        "    slave.pcm { type null }\n"
                        "    file { @func concat strings [ \"" + root + "/alsa/hw-\" $CARD \"-\" $DEV \".raw\" ] }\n"
                        "    format raw\n"
                        "}\n");
}

// The same devices as speakers that play in real time, as a board's do
// (tools/alsa_speaker, loaded from `speaker_lib`): each writes what it
// plays to its raw file, and when to "<file>.times" (read by PlayedSound).
inline void write_speaker_config(const std::string& root, const std::string& speaker_lib,
                                 const std::string& pcm_list = kPcmList)
{
    write_config(root, pcm_list);
    TempDir::write_file(config_path(root),
                        "pcm_type.speaker { lib \"" + speaker_lib + "\" }\n"
                        "pcm.hw {\n"
                        "    @args [ CARD DEV SUBDEV ]\n"
                        "    @args.CARD { type string }\n"
                        "    @args.DEV { type integer }\n"
                        "    @args.SUBDEV { type integer default -1 }\n"
                        "    type speaker\n"
                        "    file { @func concat strings [ \"" + root + "/alsa/hw-\" $CARD \"-\" $DEV \".raw\" ] }\n"
                        "}\n");
}

// What a speaker played (16-bit stereo) and when each of its frames was heard.
struct PlayedSound {
    struct Start {
        uint64_t frame; // the first frame of the file played from this start
        int64_t ns; // CLOCK_MONOTONIC of the start
        int rate;
    };
    std::string pcm;
    std::vector<Start> starts;

    static PlayedSound read(const std::string& file)
    {
        PlayedSound played;
        played.pcm = TempDir::read_file(file);
        std::istringstream lines(TempDir::read_file(file + ".times"));
        for (std::string line; std::getline(lines, line);) {
            unsigned long long frame = 0;
            long long ns = 0;
            int rate = 0;
            if (sscanf(line.c_str(), "%llu %lld %d", &frame, &ns, &rate) == 3 && rate > 0)
                played.starts.push_back({frame, ns, rate});
        }
        return played;
    }
    // CLOCK_MONOTONIC seconds at which `frame` was heard; -1 before any start.
    double heard_at(uint64_t frame) const
    {
        const Start* from = nullptr;
        for (const Start& s : starts)
            if (s.frame <= frame) from = &s;
        if (!from) return -1;
        return double(from->ns) / 1e9 + double(frame - from->frame) / from->rate;
    }
};

} // namespace alsa_file_output
