#pragma once

#include <cstdint>

// The moderator (compere) page's view of the sources: one record per listed
// source, and the commands it sends to one of them.

struct tagPresentationSender {
    char ip[16]; // address text
    char type[16]; // "android", "win sender", "dongle", "airplay", "miracast", "hdmi in", "unknow"
    char name[64];
    uint32_t play_video;
    uint32_t play_audio;
    uint32_t window_count; // windows of the layout
};
static_assert(sizeof(tagPresentationSender) == 108, "the web side reads 108-byte records");

enum tagPresentationCtrlCmd : uint32_t {
    EN_CTRL_CMD_VIDEO_START = 0,
    EN_CTRL_CMD_VIDEO_STOP = 1,
    EN_CTRL_CMD_AUDIO_START = 2,
    EN_CTRL_CMD_AUDIO_STOP = 3,
    SINGLE_DISPLAY = 4,
};

// Web side: the listed sources, at most `capacity` of them copied into
// `out` in order; returns the number copied, -1 without a message server.
int compere_mode_read(tagPresentationSender* out, int capacity);
// Web side: one command to the source with that address text; returns at
// once (0), -1 for a null address or without a message server.
int compere_mode_ctrl(const char* ipaddr, tagPresentationCtrlCmd cmd);
