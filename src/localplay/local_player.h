#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class CMirrorCtrl;
struct CConnInfo;

// USB-disk playback: while nobody casts, the media of the first USB disk
// (/media/usb0 .. usb7) with playable files is played in a loop, videos
// through the external player (player_link.h), pictures on the display's
// picture plane as a slide show. The options file "zidaduvo.ini" of the
// disk chooses what is played.

// Thread body ("local-play"), started by start-up; ends at shutdown or
// when its player sockets cannot be made.
void local_play_thread();

// Options of one disk, section "zidaduvo" of its zidaduvo.ini (the
// defaults when the file is absent).
struct LocalPlayOptions {
    int play_mode = 0;         // 0 videos, 2 videos and pictures, 3 pictures, other: nothing
    int image_show_delay = 15; // seconds a picture stays
    int video_mute = 0;
};
LocalPlayOptions read_play_options(int disk);

// What a file name is, by a case-sensitive substring test: the video forms
// first, then JPEG, PNG and BMP.
enum class MediaKind { None, Video, Jpeg, Png, Bmp };
MediaKind media_kind(const std::string& name);

// The playlist of disk N for its options: "<disk folder>/<name>" of every
// video (when the mode asks for videos) and picture (when it asks for
// pictures) that is there (a link to nothing is not), sorted. Empty when
// the folder cannot be opened.
std::set<std::string> build_playlist(int disk, const LocalPlayOptions& options);

// The "video_mute" option of the disk being played (the audio thread
// drops the player's sound while it is set).
bool local_video_muted();

// The source that stands for USB-disk playback (made by the thread).
std::shared_ptr<CConnInfo> local_play_source();

extern "C" {
// Sinks for a player library inside the process (no caller in the box).
int LocalWriteVideoData(void* ctx, void* player, const char* data, int len, long pts, int width, int height);
int LocalWriteVideoFrame(void* ctx, void* player, void* buffer, int unused, int width, int height);
int LocalWriteAudioData(void* ctx, void* player, const unsigned char* data, int len, long pts,
                        void (*release)(void*), void* arg);
int LocalWriteAudioData1(const unsigned char* data, int len);
void LocalPlayerResetRes(void* ctx, void* player);
void LocalPlayerPlayStartTime(void* ctx, void* player, long start, long duration);
}

// A picture already decoded by a player library (an NV12 picture in the
// dma-buf whose descriptor is `buffer`), handed to the display for `source`
// in window `window`: 0, or -1 when the source has three pictures in flight.
int queue_decoded_frame(const CMirrorCtrl& ctx, const std::shared_ptr<CConnInfo>& source, void* buffer, int width,
                        int height, int rotation, int window);

// PCM with a release callback into the audio buffer: while it holds more
// than the cap, its oldest `len` bytes (never more than it holds) go
// first; the callback is kept to be called once the data has been played.
void pcm_append_released(CMirrorCtrl& ctx, const uint8_t* data, int len, void (*release)(void*), void* arg);
