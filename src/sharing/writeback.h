#pragma once

// Sharing the box's own composed screen (multishow sender): the display
// writes the screen back into the writeback encoder's input frame every
// 30 ms and the encoder makes H.264 of it; the output thread hands each
// access unit to the multicast or unicast casting library, or to the
// restreaming RTSP server's queue.

#include "multicast/multicast.h"

class CMirrorCtrl;

// The receive role's callbacks given to the multicast library on a
// multishow receiver: start-up fills them with the message server's
// multishow source (msgsrv/multishow_receive.h).
struct MultishowReceiveCallbacks {
    MulticastDataCallback on_video_data = nullptr;
    MulticastDataCallback on_audio_data = nullptr;
    MulticastEventCallback on_start_media = nullptr;
    MulticastEventCallback on_stop_media = nullptr;
    MulticastHostInfoCallback on_host_info_change = nullptr;
};
MultishowReceiveCallbacks& multishow_receive_callbacks();

// Encoding size for an output of out_w x out_h: 1200, 1440 and 1600 lines
// are halved (columns in proportion), up to 1080 lines are kept, anything
// taller becomes min(width, 1920) x 1080.
void wb_encode_size(int out_w, int out_h, int& enc_w, int& enc_h);

// What became of one access unit handed to wboutput_send.
enum class WbOutput {
    sent, // to the casting library, or queued for the RTSP server
    dropped, // not a sender, too short, too large, or no room
    not_playing, // RTSP type: nobody plays (the stream headers were still taken)
};
// Hands one encoded access unit (Annex-B, leading 4-byte start code) on by
// the context's multishow type. `taken_us`: when its picture was taken
// (steady clock, microseconds; 0 when unknown, then the time of the call):
// the restream's timestamps count from it.
WbOutput wboutput_send(CMirrorCtrl& ctx, unsigned char* data, int len, int64_t taken_us = 0);

// Thread bodies: "wbthread", started always by start-up; it starts
// "wboutputth" and, for the RTSP type, the restreaming server.
void wb_thread();
void wboutput_thread();
