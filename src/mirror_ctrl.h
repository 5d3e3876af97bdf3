#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_packet.h"
#include "mutex_lock.h"
#include "stream_headers.h"

// The services the context owns; each is defined by the folder that builds it.
class Display;
class MsgServer;
class MsgClient;
class JpgServer;
class CLvglUI;
class CUpdateImg;
class Led;
class CCapture;
class CAirplay;
class MppEncoder;
class CPcmAudio;
class MiraCast;
struct CConnInfo;
struct CDrmFrame;
namespace evpp {
class EventLoop;
class TCPConn;
namespace udp {
class UdpServer;
} // namespace udp
} // namespace evpp

constexpr int kMaxChannels = 9;

// A service object made by one thread and used by others: stored and read
// as a whole, so a reader never sees half of it. (A small lock rather than
// std::atomic<std::shared_ptr>, which ThreadSanitizer cannot follow.)
template <typename T>
class SharedService {
public:
    std::shared_ptr<T> load() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return service_;
    }
    void store(std::shared_ptr<T> service)
    {
        std::shared_ptr<T> old; // released after the lock, in case its destructor is slow
        std::lock_guard<std::mutex> guard(lock_);
        old.swap(service_);
        service_ = std::move(service);
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<T> service_;
};

// The one main context of the process, reached by every thread through
// spMirrorCtrlPtr. Lists change only under their lock; a producer appends,
// unlocks and posts the list's semaphore once per entry.
class CMirrorCtrl {
public:
    CMirrorCtrl();
    ~CMirrorCtrl();
    CMirrorCtrl(const CMirrorCtrl&) = delete;
    CMirrorCtrl& operator=(const CMirrorCtrl&) = delete;

    // The maker's TCP senders on the screen, in window order (connection, source).
    std::vector<std::pair<std::shared_ptr<evpp::TCPConn>, std::shared_ptr<CConnInfo>>> display_pos_list;
    // Sources that claimed audio; the last one owns it.
    std::list<std::shared_ptr<CConnInfo>> audio_pos_list;
    // Free decoder channels.
    std::list<int> dec_ch_list;
    std::list<FramePacket> ch_frame_list[kMaxChannels];
    CDrmFrame* airplay_frame_cache[kMaxChannels] = {};
    std::list<CDrmFrame*> display_list;
    std::list<CDrmFrame*> hdmi_cam_list;

    SharedService<MsgServer> msg_server;
    SharedService<JpgServer> jpg_server;
    SharedService<MsgClient> msg_client;
    SharedService<Display> display;
    SharedService<CLvglUI> ui;
    SharedService<CUpdateImg> update_img;
    SharedService<Led> led;
    SharedService<CCapture> capture;
    SharedService<CAirplay> airplay;
    SharedService<MppEncoder> wb_encoder;
    SharedService<MppEncoder> cam_encoder;

    std::atomic<int32_t> volume{0};
    std::atomic<int32_t> audio_samplerate{0};
    std::shared_ptr<std::vector<uint8_t>> pcm_buf;
    std::vector<std::pair<std::function<void(void*)>, void*>> pcm_release_list;
    SharedService<CPcmAudio> pcm_audio;
    SharedService<evpp::udp::UdpServer> udp_server;
    SharedService<evpp::udp::UdpServer> miracast_udp_server;
    // One UDP video socket per allowed sender: (port, socket).
    std::vector<std::pair<int, int>> udp_media_socks;
    std::atomic<int32_t> audio_udp_sock[2] = {0, 0};
    std::atomic<evpp::EventLoop*> msg_loop{nullptr};
    std::atomic<evpp::EventLoop*> jpg_loop{nullptr};
    std::shared_ptr<std::thread> dec_threads[kMaxChannels];
    std::set<std::shared_ptr<MiraCast>> miracast_sessions;
    std::atomic<uint8_t> uibc_active{0};
    std::atomic<uint8_t> miracast_on{0};
    std::atomic<uint8_t> eth0_on{0};
    std::atomic<int32_t> conn_num{0};
    std::atomic<int32_t> max_num_sta{0};
    // Decoder channels n (windows of the layout); the audio channel is n.
    std::atomic<int32_t> dec_ch_num{kMaxChannels};
    std::atomic<int32_t> media_num{0};
    std::atomic<int32_t> miracast_type{0};
    std::atomic<int32_t> miracast_sink_num{0};
    std::atomic<int32_t> miracast_num{0};
    std::atomic<int32_t> screen_lock{0};
    std::atomic<uint8_t> local_playing{0};
    std::atomic<uint8_t> url_playing{0};
    // The update thread's start-up check of the USB disks is over.
    std::atomic<uint8_t> usb_update_checked{0};

    // Eventfds that wake the service threads; 0 until the thread made it.
    std::atomic<int32_t> pairing_efd{0};
    std::atomic<int32_t> update_efd{0};
    std::atomic<int32_t> udisk_efd{0};
    std::atomic<int32_t> ts_listen_efd{0};
    std::atomic<int32_t> ts_capture_efd{0};
    std::atomic<int32_t> hdmi_efd{0};
    std::atomic<int32_t> player_socks[2] = {0, 0};
    std::atomic<int32_t> async_efd{0};

    std::atomic<uint8_t> quit_flag{0};
    std::atomic<int32_t> listen_port{0};
    std::atomic<int32_t> hdmi_cam{0};
    std::atomic<uint8_t> hdmi_loop_on{0};
    std::atomic<uint8_t> hdmi_as_cast_src{0};
    std::atomic<uint8_t> bAutoFullScreen{0};
    // Hide the picture plane once the next frame is shown (cleared by the display).
    std::atomic<uint8_t> picture_hide_req{0};
    std::atomic<uint8_t> startup_done{0};
    std::atomic<void*> web_ctx{nullptr};
    std::atomic<int32_t> input_dev_num{0};
    std::atomic<int64_t> input_hotplug_time{0};
    // Local input devices open for capture, by path ("/dev/input/event4"):
    // kind 0 unsupported (open, not read), 1 mouse, 2 touch screen, 3
    // keyboard. The input-capture thread's own.
    struct InputDevice {
        int32_t fd = -1;
        int32_t kind = 0;
        int32_t abs_x_max = 0; // a touch screen's axis maxima
        int32_t abs_y_max = 0;
    };
    std::map<std::string, InputDevice> input_devices;
    // Set when input capture opened new devices; the HIDC reader clears it
    // and looks at the hidraw devices again.
    std::atomic<uint8_t> input_devices_changed{0};
    // Local input is taken in the turned display modes (2 and 3) only while set.
    std::atomic<uint8_t> display_option{0};
    std::atomic<int32_t> factory_resetting{0};
    std::atomic<int32_t> pairing_state{-1};
    std::atomic<int32_t> ap_started{0};
    std::atomic<int64_t> sta_state{0};
    std::atomic<int32_t> multishow_on{0};
    std::atomic<int32_t> multishow_type{0};
    std::atomic<int32_t> multishow_mode{0};
    std::atomic<uint8_t> pin_code_on{0};
    char pin_code[16] = {};
    // SPS and PPS of the screen encoder, for the restreaming server.
    StreamHeaders stream_headers;

    sem_t exit_sem;
    sem_t display_sem;
    sem_t pcm_sem;
    sem_t play_end_sem;
    sem_t ch_sem[kMaxChannels];

    MutexLock osd_lock;
    MutexLock airplay_cache_lock;
    MutexLock display_lock;
    MutexLock pcm_lock;
    MutexLock lvgl_lock;
    MutexLock layout_lock;
    MutexLock hdmi_cam_lock;
    MutexLock ch_lock[kMaxChannels];
};

// A multishow receiver: multishow on and this box receives (mode 0).
inline bool is_multishow_receiver(const CMirrorCtrl& ctx)
{
    return ctx.multishow_on.load() != 0 && ctx.multishow_mode.load() == 0;
}

// A multishow sender: multishow on and this box sends (mode 1).
inline bool is_multishow_sender(const CMirrorCtrl& ctx)
{
    return ctx.multishow_on.load() != 0 && ctx.multishow_mode.load() == 1;
}

// A multishow non-sender: multishow on and this box does not send (mode other than 1).
inline bool is_multishow_non_sender(const CMirrorCtrl& ctx)
{
    return ctx.multishow_on.load() != 0 && ctx.multishow_mode.load() != 1;
}
