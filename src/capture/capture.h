#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "mutex_lock.h"
#include "rkmedia/rkmedia_api.h"

struct CConnInfo;
struct Qd_Resampler;
class CMirrorCtrl;

// The HDMI input: its pictures and its sound, captured through the media
// library's video and audio input channels while the receiver chip
// (/sys/class/sii9293/) reports a stable signal. vcap_thread alone starts,
// restarts and stops the pictures, acap_thread alone the sound; both run
// until the quit flag. Other threads read the flags below, and the message
// server sets the capture state.
class CCapture {
public:
    CCapture();
    ~CCapture();
    CCapture(const CCapture&) = delete;
    CCapture& operator=(const CCapture&) = delete;

    // ---- pictures (vcap_thread)
    // (Re)starts video capture: 0 started (or skipped while the box is
    // busy), -1 not started.
    int init();
    // 1 when the chip's signal, rate or size differs from the last start (or
    // its status reads short), else res_chk.
    int signal_chk();
    // 1 after a resolution change, 0 none (or no file), -1 unreadable.
    int res_chk();
    // Takes one captured picture and hands it to the display and the
    // HDMI-camera list; 0, or -1 when none came or it was dropped.
    int get_video_buf();
    // The same gate, one raw media buffer (the caller releases it).
    MEDIA_BUFFER get_video_buf1();
    // Ends the HDMI source the message server shows, and waits for it.
    void notify_hdmi_cast_quit();
    // Any thread, before a reboot: disables both channels.
    void capture_disable();

    // ---- sound (acap_thread)
    int init_audio();
    // 1 when the sound must be started again (pictures off, or a new rate).
    int audio_chk();
    int get_audio_buf();

    // The source record of the input (null while none).
    std::shared_ptr<CConnInfo> source() const;

    // Read by other threads.
    std::atomic<uint8_t> video_on{0}; // stable signal, picture capture running
    std::atomic<uint8_t> audio_on{0};
    // The capture state: 0 the input may be shown; 1 the message server
    // displaced or ended its source; 2 displaced and the screen is free
    // again. vcap_thread sees a change and starts again.
    std::atomic<int32_t> dropped{0};
    std::atomic<uint8_t> cast_started{0};
    // Pictures of this source on the display at once, this one included, stay below it.
    std::atomic<int32_t> inflight_max{4};

    // The chip's values of the last start.
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t stable = 0;
    uint32_t fps = 0;
    uint32_t sr_code = 0;

private:
    // The receiver chip's stable status: false when unreadable or short.
    struct ChipSignal {
        int stable = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t fps = 0;
    };
    bool read_signal(ChipSignal& out);
    // Makes room on the screen for the input; false when it may not start.
    bool room_check(CMirrorCtrl& ctx);
    // Releases the source record and disables the video channel.
    int stop_video(bool log_disable);
    int start_channel(CMirrorCtrl& ctx);
    void start_source(CMirrorCtrl& ctx);
    void reset_source();
    // Waits for the message server's post, or shutdown.
    void wait_server(CMirrorCtrl& ctx);
    void count_frame();
    // Hands one picture on as get_video_buf's steps say.
    int distribute(CMirrorCtrl& ctx, MEDIA_BUFFER mb, const MB_IMAGE_INFO_S& info);
    // Cuts resampled sound into ring chunks.
    void append_chunks(CMirrorCtrl& ctx, const uint8_t* data, size_t len);
    bool sound_allowed(CMirrorCtrl& ctx) const;

    std::shared_ptr<CConnInfo> conn_;
    mutable MutexLock lock_; // conn_
    sem_t server_sem_; // posted by the message server's HDMI start and stop
    MutexLock channel_lock_; // enabling and disabling the channels
    float crtc_ratio_ = 1.7777778f;
    float frame_ratio_ = 0;
    Qd_Resampler* resampler_ = nullptr;
    std::vector<uint8_t> pcm_;
    std::vector<uint8_t> resampled_;
    int32_t ai_chn_ = 0;
    uint32_t channels_ = 2;
    uint32_t nb_samples_ = 480;
    uint32_t sample_fmt_ = 1;
    int32_t vi_pipe_ = 0;
    int32_t vi_chn_ = 0;
    int32_t cam_pending_max_ = 0;
    int64_t fps_since_ = 0;
    int32_t fps_count_ = 0;
    int32_t fps_last_ = 0;
};

// Thread bodies, started by start-up unless the box is a multishow non-sender.
void vcap_thread();
void acap_thread();

// Makes the entries through which the message server, the display and the
// core reach the capture of the main context.
void install_capture_hooks();
